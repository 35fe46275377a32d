// Writing a whole file on the card so that no failure and no interruption
// ever leaves a damaged file under its final name, and sweeping away what
// an interrupted run left beside its files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// When the written bytes must be on the medium.
enum class FlushTiming {
  kBeforeRename,  // the file is on the medium before it takes its name
  kLater,         // FlushWritesUnder puts it there, one wait for many files
};

// Writes `size` bytes to a temporary file beside `path` (a name only the
// tool gives, see IsToolTemporaryName), checks that every byte went out,
// flushes as `timing` asks and renames it over `path`. On Windows every
// file is flushed before its rename whatever the timing: a whole volume can
// only be flushed with administrator rights. On any failure the temporary
// file is removed, `path` is left as it was, errno holds the failing step's
// error number (never 0) and false is returned. `path` is UTF-8.
bool WriteFileReplacing(const std::string& path, const char* data, std::size_t size, FlushTiming timing);

// Writes everything cached for the file system that holds `folder` to the
// medium and waits for it. False when the medium reported a write error.
bool FlushWritesUnder(const std::string& folder);

// True for the names of the tool's own temporary files: the ones it writes
// now (".jovr-tmp-" and 16 hexadecimal digits) and the ones earlier
// versions wrote beside downloaded files (".NAME.jov-PID-N.tmp"); in the
// card's root (`inCardRoot`) also "ver.dat.tmp" and "pass.ini.tmp".
bool IsToolTemporaryName(std::string_view name, bool inCardRoot);

// Removes from `folder` (UTF-8 and relative to the current directory, the
// card's root; "." for the root itself) the regular files whose names are
// the tool's temporaries, left there by a run that was interrupted. Never
// anything else, never through a link.
void RemoveStaleTemporaries(const std::string& folder);

}  // namespace platform
