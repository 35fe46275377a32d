// Full path of the running executable.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// As GetModuleFileNameW into a buffer of `capacity` wide characters: a path
// that does not fit is cut to capacity - 1 characters.
std::u16string ExecutablePathWide(std::size_t capacity);

// As GetModuleFileNameA into a buffer of `capacity` bytes (UTF-8 here).
std::string ExecutablePathUtf8(std::size_t capacity);

}  // namespace platform
