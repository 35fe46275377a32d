// Writing a whole file so that a failure part way never leaves a damaged
// file under its final name.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes `size` bytes to a temporary file beside `path` and renames it
// over `path`. On any failure the temporary file is removed, `path` is left
// as it was, and false is returned. The bytes may still be in the system's
// cache: FlushWritesUnder puts them on the medium.
bool ReplaceFileContents(const std::string& path, const char* data, std::size_t size);

// Writes everything cached for the file system that holds `folder` to the
// medium and waits for it. False when the medium reported a write error.
// One flush after many files costs one wait on the card instead of one
// per file.
bool FlushWritesUnder(const std::string& folder);

}  // namespace platform
