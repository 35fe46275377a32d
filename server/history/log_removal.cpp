#include "server/history/log_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/common/serial_number.h"
#include "server/history/folder_listing.h"
#include "server/logs/log_store.h"

namespace jov_server {

namespace {

std::vector<std::string> Components(const std::string& folderValue) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (!folderValue.empty()) {
    const std::size_t end = folderValue.find('/', start);
    components.push_back(folderValue.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return components;
}

// The open folders from the logs folder down to the device's folder and
// its `components`, as far as they go: each entered without following a
// link.
class FolderChain {
 public:
  FolderChain(const std::filesystem::path& logs, const std::string& serial,
              const std::vector<std::string>& components) {
    int fd = open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fds_.push_back(fd);
    std::vector<std::string> path{serial};
    path.insert(path.end(), components.begin(), components.end());
    for (const std::string& name : path) {
      fd = OpenFolderBelow(fds_.back(), name);
      if (fd < 0) return;
      fds_.push_back(fd);
    }
  }
  ~FolderChain() {
    for (const int fd : fds_) close(fd);
  }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // How many folders were entered: the logs folder, the device's, ...
  std::size_t Depth() const { return fds_.size(); }
  int At(std::size_t depth) const { return fds_[depth]; }
  void CloseLast() {
    close(fds_.back());
    fds_.pop_back();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace

bool LogRemoval::Remove(const LogRecord& log, std::string& error) {
  const std::size_t slash = log.path.rfind('/');
  const std::string folderValue = slash == std::string::npos ? std::string() : log.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? log.path : log.path.substr(slash + 1);
  // A row could be anything the database was made to hold: only a path
  // the log store could have made is removed.
  if (!IsValidSerial(log.serial) || !LogNameProblem(name).empty() || !LogFolderProblem(folderValue).empty()) {
    error = "the log index named " + log.serial + "/" + log.path + ", which is no log's path: left alone";
    return false;
  }
  const std::vector<std::string> components = Components(folderValue);
  const FolderChain chain(logs_, log.serial, components);
  if (chain.Depth() != components.size() + 2) return true;  // its folder is gone: so is the log
  const int folder = chain.At(chain.Depth() - 1);
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(info.st_mode)) {
    error = log.serial + "/" + log.path + " is a folder, not a log: left alone";
    return false;
  }
  if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = "cannot remove the log " + log.serial + "/" + log.path + ": " + std::strerror(errno);
    return false;
  }
  if (!folderValue.empty()) emptied_.emplace(log.serial, folderValue);
  return true;
}

void LogRemoval::RemoveEmptiedFolders() {
  LogStore store(logs_, LogQuota{});
  std::string lockedSerial;
  int lock = -1;
  // Deepest first within a device: the set orders "a/b" after "a".
  for (auto it = emptied_.rbegin(); it != emptied_.rend(); ++it) {
    const auto& [serial, folderValue] = *it;
    if (serial != lockedSerial) {
      if (lock >= 0) close(lock);
      LogError ignored;
      // An upload makes its folder and its temporary file under this lock:
      // a folder found empty here receives no file until it is gone.
      lock = store.LockDevice(serial, ignored);
      lockedSerial = serial;
    }
    if (lock < 0) continue;
    const std::vector<std::string> components = Components(folderValue);
    FolderChain chain(logs_, serial, components);
    // From the deepest up to (not including) the device's folder; a
    // folder that holds anything stays, and so do those above it.
    for (std::size_t i = components.size(); i > 0 && chain.Depth() == i + 2; --i) {
      chain.CloseLast();
      if (unlinkat(chain.At(i), components[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
  if (lock >= 0) close(lock);
  emptied_.clear();
}

}  // namespace jov_server
