// Paths of the update list on the card. The list separates folders with
// "\"; every file operation of the update goes through CardPath so that one
// entry always reaches one file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The list path as a path of this platform, still UTF-8 and relative to
// the current directory (the card's root): on Linux each "\" becomes "/".
std::string CardPath(std::string_view listPath);

// The same path as a filesystem path (built from its UTF-8 form).
std::filesystem::path CardFilePath(std::string_view listPath);

// Whether a list path stays inside the card: not empty, not absolute (no
// leading "\" or "/"), no drive or other ":" and no ".." component.
bool IsSafeListPath(std::string_view listPath);
