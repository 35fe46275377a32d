// Writing a whole file so that a failure part way never leaves a damaged
// file under its final name.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes `size` bytes to a temporary file beside `path`, flushes them to
// the medium and renames the temporary file over `path`. On any failure
// the temporary file is removed, `path` is left as it was, and false is
// returned.
bool ReplaceFileContents(const std::string& path, const char* data, std::size_t size);

}  // namespace platform
