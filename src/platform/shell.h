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

namespace shell_testing {
// While set, OpenDocument hands the path to `record` and reports success
// instead of starting a viewer. An empty function restores the real open.
void SetOpenDocumentHook(std::function<void(std::u16string_view)> record);
// For OpenDocument of every platform: true when a hook took `path`.
bool HookTookDocument(std::u16string_view path);
}  // namespace shell_testing
