// Removing stored logs whose index rows retention removed, and the folders
// that empties (they count against a device's quota of entries).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "server/storage/storage.h"

namespace jov_server {

class LogRemoval {
 public:
  explicit LogRemoval(std::filesystem::path logs) : logs_(std::move(logs)) {}

  // Removes the log the row named (a path the log store could have made,
  // below the device's folder, never through a link); a log already gone
  // is no error. False with `error` set when it is there and stays.
  bool Remove(const LogRecord& log, std::string& error);
  // Removes the folders the logs removed so far left empty, deepest first,
  // never a device's own folder; each device's under its lock, so that no
  // upload is filing a log in one meanwhile.
  void RemoveEmptiedFolders();

 private:
  std::filesystem::path logs_;
  std::set<std::pair<std::string, std::string>> emptied_;  // serial, folder value
};

}  // namespace jov_server
