// check-store's half on the logs: the index, a page at a time in its key
// order, against each device's folder, one device at a time; then the
// device folders no index row names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "server/history/folder_listing.h"
#include "server/common/file_descriptor.h"
#include "server/history/store_check.h"

namespace jov_server {

namespace {

constexpr std::size_t kPage = 1000;
// Folders below a device's are at most 16 deep (its quota); deeper ones
// are not walked further.
constexpr int kMaxDepth = 64;
// An upload's temporary file (log_store.cpp): a name no device log can
// have, there only while an upload is received.
constexpr std::string_view kUploadPrefix = ".upload\\";

struct FoundLog {
  std::string path;  // below the device's folder, "/" between folders
  bool regular = false;
  std::uint64_t size = 0;
};

// The files below a device's folder (`serial`'s), by their paths there.
bool WalkDevice(int folder, const std::string& serial, const std::string& prefix, int depthLeft,
                std::vector<FoundLog>& found, std::string& error) {
  std::vector<FolderEntry> entries;
  if (!ListFolder(folder, entries)) {
    error = "cannot read " + serial + (prefix.empty() ? "" : "/" + prefix) + " in the logs folder: " +
            std::strerror(errno);
    return false;
  }
  for (const FolderEntry& entry : entries) {
    if (std::string_view(entry.name).starts_with(kUploadPrefix)) continue;
    const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (!entry.folder) {
      found.push_back({path, entry.regular, entry.size});
      continue;
    }
    if (depthLeft == 0) continue;
    const Descriptor inner(OpenFolderBelow(folder, entry.name));
    if (inner.Get() < 0) continue;  // gone, or replaced by a link meanwhile
    if (!WalkDevice(inner.Get(), serial, path, depthLeft - 1, found, error)) return false;
  }
  return true;
}

// One device's index rows against its folder's files, both sorted by path.
class DeviceCheck {
 public:
  DeviceCheck(int logsFd, const DisagreementSink& report, StoreCheckCounts& counts)
      : logsFd_(logsFd), report_(report), counts_(counts) {}

  bool Compare(const std::string& serial, std::vector<LogRecord>& indexed, std::string& error) {
    std::vector<FoundLog> found;
    const Descriptor device(OpenFolderBelow(logsFd_, serial));
    if (device.Get() >= 0) {
      if (!WalkDevice(device.Get(), serial, "", kMaxDepth, found, error)) return false;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      error = "cannot open the folder of " + serial + ": " + std::strerror(errno);
      return false;
    }
    counts_.indexedLogs += indexed.size();
    counts_.logFiles += found.size();
    std::sort(indexed.begin(), indexed.end(), [](const LogRecord& a, const LogRecord& b) { return a.path < b.path; });
    std::size_t i = 0;
    std::size_t f = 0;
    while (i < indexed.size() || f < found.size()) {
      if (f == found.size() || (i < indexed.size() && indexed[i].path < found[f].path)) {
        Report({StoreDisagreement::Kind::kMissing, false, serial + "/" + indexed[i].path, indexed[i].size, 0, 0});
        ++i;
      } else if (i == indexed.size() || found[f].path < indexed[i].path) {
        Report({StoreDisagreement::Kind::kUnindexed, false, serial + "/" + found[f].path, 0, found[f].size, 0});
        ++f;
      } else {
        // Only a regular file is a log (the store sends nothing else).
        if (!found[f].regular) {
          Report({StoreDisagreement::Kind::kMissing, false, serial + "/" + indexed[i].path, indexed[i].size, 0, 0});
        } else if (found[f].size != indexed[i].size) {
          Report({StoreDisagreement::Kind::kOtherSize, false, serial + "/" + indexed[i].path, indexed[i].size,
                  found[f].size, 0});
        }
        ++i;
        ++f;
      }
    }
    return true;
  }

  // Something at the top of the logs folder that is no device's folder.
  void Stray(const std::string& name, std::uint64_t size) {
    ++counts_.logFiles;
    Report({StoreDisagreement::Kind::kUnindexed, false, name, 0, size, 0});
  }

 private:
  void Report(const StoreDisagreement& disagreement) {
    ++counts_.disagreements;
    report_(disagreement);
  }

  int logsFd_;
  const DisagreementSink& report_;
  StoreCheckCounts& counts_;
};

// The device folders (and anything else) at the top of the logs folder
// that no index row names, a batch of names at a time.
bool CheckUnindexedFolders(Storage& storage, int logsFd, DeviceCheck& check, std::string& error) {
  const int listFd = openat(logsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* top = listFd < 0 ? nullptr : fdopendir(listFd);
  if (top == nullptr) {
    if (listFd >= 0) close(listFd);
    error = std::string("cannot read the logs folder: ") + std::strerror(errno);
    return false;
  }
  bool ok = true;
  std::vector<std::string> batch;
  const auto checkBatch = [&] {
    const auto indexed = storage.SerialsWithLogs(batch);
    if (!indexed) {
      error = "cannot read the log index: " + storage.LastError();
      return false;
    }
    const std::set<std::string> named(indexed->begin(), indexed->end());
    std::sort(batch.begin(), batch.end());
    for (const std::string& name : batch) {
      if (named.count(name) != 0) continue;
      struct stat info {};
      if (fstatat(logsFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (!S_ISDIR(info.st_mode)) {
        check.Stray(name, S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
        continue;
      }
      std::vector<LogRecord> none;
      if (!check.Compare(name, none, error)) return false;
    }
    batch.clear();
    return true;
  };
  for (;;) {
    errno = 0;
    const dirent* item = readdir(top);
    if (item == nullptr) {
      if (errno != 0) {
        error = std::string("cannot read the logs folder: ") + std::strerror(errno);
        ok = false;
      }
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    batch.push_back(name);
    if (batch.size() == kPage && !(ok = checkBatch())) break;
  }
  closedir(top);
  return ok && checkBatch();
}

}  // namespace

bool CheckLogStore(Storage& storage, const std::filesystem::path& logs, const DisagreementSink& report,
                   StoreCheckCounts& counts, std::string& error) {
  const Descriptor logsFd(open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (logsFd.Get() < 0) {
    error = "cannot open the logs folder " + logs.string() + ": " + std::strerror(errno);
    return false;
  }
  DeviceCheck check(logsFd.Get(), report, counts);
  // The index in its own key order; a device's rows are together in it.
  std::string serial;
  std::vector<LogRecord> rows;
  LogRecord after;
  for (;;) {
    const auto page = storage.LogIndexAfter(after.serial, after.path, kPage);
    if (!page) {
      error = "cannot read the log index: " + storage.LastError();
      return false;
    }
    for (const LogRecord& row : *page) {
      if (row.serial != serial) {
        if (!rows.empty() && !check.Compare(serial, rows, error)) return false;
        serial = row.serial;
        rows.clear();
      }
      rows.push_back(row);
    }
    if (page->size() < kPage) break;
    after = page->back();
  }
  if (!rows.empty() && !check.Compare(serial, rows, error)) return false;
  return CheckUnindexedFolders(storage, logsFd.Get(), check, error);
}

const char* NameOf(StoreDisagreement::Kind kind) {
  switch (kind) {
    case StoreDisagreement::Kind::kMissing: return "missing";
    case StoreDisagreement::Kind::kOtherSize: return "other size";
    case StoreDisagreement::Kind::kUnindexed: return "not indexed";
    case StoreDisagreement::Kind::kUnlisted: return "not listed";
  }
  return "";
}

}  // namespace jov_server
