// The file name the save dialog proposes for the manual, taken from the
// server's "PDF AT: <url>" reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Wide characters of the name buffer, terminating NUL included.
inline constexpr std::size_t kManualNameCapacity = 100;

// Scans the reply backwards for "/" from its fourth-last character (the last
// three are never looked at) and takes the rest of the text after it; with
// no "/" the whole reply is the name. The name is converted to UTF-16 and
// cut at a character boundary to fit kManualNameCapacity, NUL included.
std::u16string DefaultManualName(const char* reply, std::int32_t length);
