// Writing a whole file on the card so that no failure and no interruption
// ever leaves a damaged file under its final name, and sweeping away what
// an interrupted run left beside its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// When the written bytes must be on the medium.
enum class FlushTiming {
  kBeforeRename,  // the file is on the medium before it takes its name
  kLater,         // FlushWritesUnder puts it there, one wait for many files
};

// A file that replaces `path` (UTF-8) once it is whole: its bytes go, piece
// by piece as they arrive, into a temporary file beside it (a name only the
// tool gives, see IsToolTemporaryName); Commit checks that every byte went
// out, flushes as the timing asks and renames it over `path`. On Windows
// every file is flushed before its rename whatever the timing: a whole
// volume can only be flushed with administrator rights. Until Commit, and
// after any failure, `path` is as it was; a failed step sets errno to its
// error number (never 0). What is neither committed nor abandoned is
// abandoned when the object goes.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes the temporary file.
  bool Begin();
  // Appends `size` bytes, all of them or false.
  bool Write(const char* data, std::size_t size);
  // Instead of Write: makes the temporary `size` bytes long, its room on
  // the card taken (a full card fails here, never in a write to the
  // mapping), and maps it for writing; what is put there is the file's.
  // Nullptr on failure. Commit and Abandon unmap it.
  char* Map(std::uint64_t size);
  // Lets the system take back the memory of the mapped pages (they stay
  // the file's and come back when touched): a rebuild of a large file
  // would otherwise hold all of it at once.
  void ReleaseMappedPages();
  // The temporary file takes the name; on failure it is removed.
  bool Commit(FlushTiming timing);
  // Removes the temporary file; `path` stays as it was.
  void Abandon();

 private:
  std::string path_;
  std::string temporary_;
  std::intptr_t handle_ = -1;  // the open temporary: a descriptor or a HANDLE
  void Unmap();
  char* mapped_ = nullptr;
  std::uint64_t mappedSize_ = 0;
  std::intptr_t mapping_ = 0;  // Windows: the file mapping object
};

// The whole of a file in one call: `size` bytes through a FileReplacement.
inline bool WriteFileReplacing(const std::string& path, const char* data, std::size_t size, FlushTiming timing) {
  FileReplacement file(path);
  return file.Begin() && file.Write(data, size) && file.Commit(timing);
}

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
