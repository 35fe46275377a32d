// Where uploaded device logs go: <logs>/<serial>/<folder value>/<name>.
// The folder value is the one the device last announced ("A/B" for a
// folder B inside A of its log folder, empty for the log folder itself).
// Nothing from the request may lead outside the device's own folder.
#pragma once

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

  // Stores one log file, replacing one of the same name: written beside
  // its place and renamed into it, so a file is there whole or not at all.
  bool Store(std::string_view serial, std::string_view folderValue, std::string_view name,
             std::string_view content, std::string& error);

  std::filesystem::path FolderOf(std::string_view serial, std::string_view folderValue) const;

 private:
  std::filesystem::path root_;
};

}  // namespace jov_server
