// Where uploaded device logs go: <logs>/<serial>/<folder value>/<name>.
// The folder value is the one the device last announced ("A/B" for a
// folder B inside A of its log folder, empty for the log folder itself).
// Nothing from the request may lead outside the device's own folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace jov_server {

// Why `value` may not name a folder below a device's log folder, or empty
// when it may: absolute, empty, "." or ".." components, "\" (a separator
// elsewhere), control characters, not UTF-8, too long.
std::string LogFolderProblem(std::string_view value);

// The same for a log file's name, which must be one plain name.
std::string LogNameProblem(std::string_view name);

class LogStore {
 public:
  explicit LogStore(std::filesystem::path root);

  // Makes the announced folder; false with a message when it is refused or
  // cannot be made.
  bool MakeFolder(std::string_view serial, std::string_view folderValue, std::string& error);

  std::filesystem::path FolderOf(std::string_view serial, std::string_view folderValue) const;

 private:
  std::filesystem::path root_;
};

// One log file as it arrives: its bytes go into a temporary file in the
// target folder, which becomes the named file only when all went well, so
// a log is there whole or not at all. The name may arrive after the bytes.
class IncomingLog {
 public:
  IncomingLog() = default;
  ~IncomingLog();
  IncomingLog(const IncomingLog&) = delete;
  IncomingLog& operator=(const IncomingLog&) = delete;

  // Makes the folder and the temporary file.
  bool Begin(LogStore& store, std::string_view serial, std::string_view folderValue, std::string& error);
  // False once a write failed; the failure is reported by Finish.
  bool Append(const char* data, std::size_t length);
  // Gives the file its name, replacing a log of that name.
  bool Finish(std::string_view name, std::string& error);

  std::uint64_t Size() const { return size_; }

 private:
  std::filesystem::path folder_;
  std::string tempPath_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int writeError_ = 0;
};

}  // namespace jov_server
