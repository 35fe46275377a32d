// The three names of the tool's executable during a self-update, all in
// the card's root (the current directory).
#pragma once

#ifdef _WIN32
inline constexpr const char* kClientFileName = "jov-r.exe";
inline constexpr const char* kNewClientFileName = "new_jov-r.exe";
inline constexpr const char* kOldClientFileName = "old_jov-r.exe";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr const char* kClientFileName = "jov-r";
inline constexpr const char* kNewClientFileName = "new_jov-r";
inline constexpr const char* kOldClientFileName = "old_jov-r";
inline constexpr char kPathSeparator = '/';
#endif
