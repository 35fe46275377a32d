// Starting other programs: the shell's "open" of a document with the
// program the desktop associates with it, and the start of a program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Opens `path` with the associated program. The result is not awaited.
bool OpenDocument(std::u16string_view path);

// Starts the program at `path` (relative to the current directory, which
// the new process inherits) with `arguments`, never through a shell.
bool StartProgram(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace platform
