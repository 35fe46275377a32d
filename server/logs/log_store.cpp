#include "server/logs/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "server/common/hex.h"
#include "server/catalog/published_path.h"
#include "server/common/clock.h"
#include "server/common/serial_number.h"

namespace jov_server {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxFolderValueBytes = 1024;
constexpr int kInsufficientStorage = 507;
constexpr int kTooManyRequests = 429;

// An upload's temporary file is written at 1 KiB/s at least (the front
// ends slower bodies); one untouched for this long belongs to a server
// that stopped in the middle of it.
constexpr time_t kStaleUploadSeconds = 600;

// A "\\" is in no name a device may give a log (LogNameProblem), so the
// sweep below can never take a log that was stored and acknowledged.
constexpr const char* kUploadPrefix = ".upload\\";

std::string ComponentProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a '" + std::string(name) + "' component";
  if (name.size() > kMaxNameBytes) return "a name longer than 255 bytes";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "a NUL byte";
    if (byte < 0x20 || byte == 0x7F) return "a control character";
    if (c == '\\') return "a '\\'";
  }
  if (!IsValidUtf8(name)) return "text that is not UTF-8";
  return {};
}

std::vector<std::string> ComponentsOf(std::string_view value) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (!value.empty()) {
    const std::size_t end = value.find('/', start);
    components.emplace_back(value.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return components;
}

// Enters (and makes, when asked) the folder `name` below `parent`, never
// through a symbolic link. A folder made here is durable in its parent
// before anything is filed in it.
int EnterFolder(int parent, const std::string& name, bool make) {
  if (make) {
    if (mkdirat(parent, name.c_str(), 0750) == 0) {
      if (fsync(parent) != 0) return -1;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void AddUsage(int folder, std::size_t depthLeft, LogUsage& usage) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return;
  }
  while (const dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    usage.entries += 1;
    if (S_ISREG(info.st_mode)) usage.bytes += static_cast<std::uint64_t>(info.st_size);
    // A stopped server's leftovers are no upload in flight (and are swept).
    if (S_ISREG(info.st_mode) && name.starts_with(kUploadPrefix) &&
        time(nullptr) - info.st_mtim.tv_sec <= kStaleUploadSeconds) {
      usage.uploads += 1;
    }
    if (S_ISDIR(info.st_mode) && depthLeft > 0) {
      const int inner = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) AddUsage(inner, depthLeft - 1, usage);
    }
  }
  closedir(listing);
}

// How many logs of one name, each with other bytes, one folder keeps.
constexpr int kMaxCopies = 1000;

bool ReadFully(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than its size said
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr const char* kFullReply = "the log store is full; try again later";
constexpr const char* kUnavailableReply = "the log store is not available at the moment; try again later";

LogError FaultReply(LogStoreFault fault, const std::string& detail) {
  return LogError{StatusOf(fault), fault == LogStoreFault::kFull ? kFullReply : kUnavailableReply, detail, fault};
}

// A step on the logs folder failed (errno says why): the device keeps its
// log and comes back later; the details, paths included, are the server's.
LogError StoreFailure(const std::string& detail) {
  const int error = errno;
  LogError failure = FaultReply(FaultOf(error), detail + ": " + std::strerror(error));
  failure.errorNumber = error;
  return failure;
}

// 1 when `fd` is a folder at the root of a mount, 0 when not, -1 with
// errno when that cannot be told. Bind mounts are told by the flag where
// the kernel has it, other mounts by the device their parent is on.
int IsMountRoot(int fd) {
  struct statx self {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &self) != 0) return -1;
  if ((self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  }
  struct statx parent {};
  if (statx(fd, "..", 0, STATX_BASIC_STATS, &parent) != 0) return -1;
  return self.stx_dev_major != parent.stx_dev_major || self.stx_dev_minor != parent.stx_dev_minor ? 1 : 0;
}

}  // namespace

std::string LogFolderProblem(std::string_view value) {
  if (value.empty()) return {};  // the device's log folder itself
  if (value.size() > kMaxFolderValueBytes) return "the folder value is longer than 1024 bytes";
  if (value.front() == '/') return "the folder value is absolute";
  for (const std::string& component : ComponentsOf(value)) {
    const std::string problem = ComponentProblem(component);
    if (!problem.empty()) return "the folder value holds " + problem;
  }
  return {};
}

std::string LogNameProblem(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return "the log name holds a '/'";
  const std::string problem = ComponentProblem(name);
  return problem.empty() ? problem : "the log name is " + problem;
}

LogStore::LogStore(std::filesystem::path root, LogQuota quota) : root_(std::move(root)), quota_(quota) {
  const int folder = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    mountPoint_ = IsMountRoot(folder) == 1;
    close(folder);
  }
}

int LogStore::OpenRoot(LogError& error) const {
  // The logs folder itself is the maker's choice and may be a link; below
  // it, nothing is followed.
  const int root = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    error = StoreFailure("cannot open the logs folder " + root_.string());
    return -1;
  }
  if (mountPoint_) {
    const int mounted = IsMountRoot(root);
    if (mounted != 1) {
      error = mounted < 0 ? StoreFailure("cannot tell whether the logs folder " + root_.string() + " is mounted")
                          : FaultReply(LogStoreFault::kUnavailable,
                                       "the logs folder " + root_.string() +
                                           " is no longer a mount point: its file system is gone");
      close(root);
      return -1;
    }
  }
  return root;
}

int LogStore::OpenFolder(std::string_view serial, std::string_view folderValue, LogError& error) {
  if (!IsValidSerial(serial)) {
    error = LogError{400, "the serial number cannot name a folder", "invalid serial"};
    return -1;
  }
  const std::string problem = LogFolderProblem(folderValue);
  if (!problem.empty()) {
    error = LogError{400, problem, problem};
    return -1;
  }
  const std::vector<std::string> components = ComponentsOf(folderValue);
  if (components.size() > quota_.depth) {
    const std::string why = "the folder value is deeper than " + std::to_string(quota_.depth) + " folders";
    error = LogError{400, why, why};
    return -1;
  }
  int folder = OpenRoot(error);
  if (folder < 0) return -1;
  std::vector<std::string> path{std::string(serial)};
  path.insert(path.end(), components.begin(), components.end());
  bool checkedQuota = false;
  std::string where = root_.string();
  for (const std::string& name : path) {
    where += "/" + name;
    int inner = EnterFolder(folder, name, false);
    if (inner < 0 && errno == ENOENT) {
      // A new folder counts against the device's entries.
      if (!checkedQuota && name != path.front()) {
        checkedQuota = true;
        if (UsageOf(serial).entries + path.size() > quota_.entries) {
          close(folder);
          error = LogError{kInsufficientStorage, "the device's log quota of files and folders is used up",
                           "entry quota of " + std::string(serial) + " used up"};
          return -1;
        }
      }
      inner = EnterFolder(folder, name, true);
    }
    if (inner < 0) {
      const int saved = errno;
      close(folder);
      errno = saved;
      error = saved == ELOOP || saved == ENOTDIR
                  ? LogError{409, "a log folder is in the way of a file or link", "not a folder: " + where}
                  : StoreFailure("cannot make " + where);
      return -1;
    }
    close(folder);
    folder = inner;
  }
  return folder;
}

int LogStore::LockDevice(std::string_view serial, LogError& error) {
  if (!IsValidSerial(serial)) {
    error = LogError{400, "the serial number cannot name a folder", "invalid serial"};
    return -1;
  }
  const int root = OpenRoot(error);
  if (root < 0) return -1;
  const int device = EnterFolder(root, std::string(serial), true);
  if (device < 0) error = StoreFailure("cannot make the folder of " + std::string(serial));
  close(root);
  if (device < 0) return -1;
  while (flock(device, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error = StoreFailure("cannot lock the folder of " + std::string(serial));
    close(device);
    return -1;
  }
  return device;
}

int LogStore::OpenStoredLog(std::string_view serial, std::string_view path) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view folderValue = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!IsValidSerial(serial) || !LogNameProblem(name).empty() ||
      (!folderValue.empty() && !LogFolderProblem(folderValue).empty())) {
    return -1;
  }
  std::vector<std::string> folders{std::string(serial)};
  if (!folderValue.empty()) {
    const std::vector<std::string> components = ComponentsOf(folderValue);
    folders.insert(folders.end(), components.begin(), components.end());
  }
  int folder = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& inner : folders) {
    if (folder < 0) return -1;
    const int next = EnterFolder(folder, inner, false);
    close(folder);
    folder = next;
  }
  if (folder < 0) return -1;
  // Without waiting: a FIFO put there would hold the thread until a writer
  // came. Only a regular file is a log.
  const int file = openat(folder, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  close(folder);
  struct stat info {};
  if (file >= 0 && (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(file);
    return -1;
  }
  return file;
}

LogUsage LogStore::UsageOf(std::string_view serial) {
  LogUsage usage;
  if (!IsValidSerial(serial)) return usage;
  const int root = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return usage;
  const int device = EnterFolder(root, std::string(serial), false);
  close(root);
  if (device >= 0) AddUsage(device, quota_.depth, usage);
  return usage;
}

IncomingLog::~IncomingLog() {
  Discard();
  if (folderFd_ >= 0) close(folderFd_);
}

void IncomingLog::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) unlinkat(folderFd_, tempName_.c_str(), 0);
  tempName_.clear();
}

namespace {


// Removes the temporary files that stopped servers left in `folderFd`, so
// they count against no quota for ever. Regular files only, by name.
void RemoveStaleUploads(int folderFd) {
  const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* folder = fdopendir(listFd);
  if (folder == nullptr) {
    close(listFd);
    return;
  }
  const std::int64_t now = UnixSeconds();
  std::vector<std::string> stale;
  while (const dirent* item = readdir(folder)) {
    if (std::strncmp(item->d_name, kUploadPrefix, std::strlen(kUploadPrefix)) != 0) continue;
    struct stat info {};
    if (fstatat(folderFd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        now - info.st_mtim.tv_sec > kStaleUploadSeconds) {
      stale.emplace_back(item->d_name);
    }
  }
  closedir(folder);
  for (const std::string& name : stale) unlinkat(folderFd, name.c_str(), 0);
}

}  // namespace

bool IncomingLog::Begin(LogStore& store, std::string_view serial, std::string_view folderValue,
                        std::uint64_t declaredBytes, LogError& error) {
  // Counting what is there and reserving the room is one step for all the
  // device's uploads at once.
  store_ = &store;
  serial_ = std::string(serial);
  const int deviceLock = store.LockDevice(serial, error);
  if (deviceLock < 0) return false;
  const bool begun = BeginLocked(store, serial, folderValue, declaredBytes, error);
  close(deviceLock);
  return begun;
}

bool IncomingLog::BeginLocked(LogStore& store, std::string_view serial, std::string_view folderValue,
                              std::uint64_t declaredBytes, LogError& error) {
  const LogUsage usage = store.UsageOf(serial);
  if (usage.uploads >= store.Quota().uploadsAtOnce) {
    error = LogError{kTooManyRequests, "too many uploads of this device at once",
                     "more than " + std::to_string(store.Quota().uploadsAtOnce) + " uploads of " + std::string(serial) +
                         " at once"};
    return false;
  }
  if (usage.entries + 1 > store.Quota().entries || usage.bytes >= store.Quota().bytes) {
    error = LogError{kInsufficientStorage, "the device's log quota is used up",
                     "log quota of " + std::string(serial) + " used up"};
    return false;
  }
  roomBytes_ = std::min(declaredBytes, store.Quota().bytes - usage.bytes);
  folderFd_ = store.OpenFolder(serial, folderValue, error);
  if (folderFd_ < 0) return false;
  RemoveStaleUploads(folderFd_);
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  const std::string name = kUploadPrefix + HexOf(random, sizeof random);
  fd_ = openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    error = StoreFailure("cannot make a temporary file for " + std::string(serial));
    return false;
  }
  tempName_ = name;
  // The reservation: the file's size, which every other upload's count
  // sees, until the upload ends (sparse: it takes no disk yet).
  if (ftruncate(fd_, static_cast<off_t>(roomBytes_)) != 0) {
    error = StoreFailure("cannot reserve room for a log of " + std::string(serial));
    Discard();
    return false;
  }
  return true;
}

bool IncomingLog::Append(const char* data, std::size_t length) {
  if (fd_ < 0 || writeError_ != 0 || overQuota_) return false;
  if (length > roomBytes_ - size_) {
    overQuota_ = true;
    return false;
  }
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd_, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? errno : EIO;
      Discard();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += length;
  return true;
}

std::string NameOfCopy(std::string_view name, int copy) {
  // " (N)" goes before the extension, so that the copy opens as the
  // original does; the whole stays within one name's 255 bytes.
  const std::string mark = " (" + std::to_string(copy) + ")";
  const std::size_t dot = name.rfind('.');
  std::size_t split = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  if (name.size() - split + mark.size() >= kMaxNameBytes) split = name.size();
  std::string stem(name.substr(0, split));
  const std::string extension(name.substr(split));
  const std::size_t room = kMaxNameBytes - mark.size() - extension.size();
  if (stem.size() > room) {
    stem.resize(room);
    // Never end on part of a character.
    std::size_t lead = stem.size();
    while (lead > 0 && (static_cast<unsigned char>(stem[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(stem[lead - 1]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (stem.size() - (lead - 1) < length) stem.resize(lead - 1);
    }
  }
  return stem + mark + extension;
}

bool IncomingLog::Finish(std::string_view name, StoredLog& stored, LogError& error) {
  if (!Store(name, stored, error)) {
    Discard();
    return false;
  }
  return true;
}

bool IncomingLog::Store(std::string_view name, StoredLog& stored, LogError& error) {
  const std::string problem = LogNameProblem(name);
  if (!problem.empty()) {
    error = LogError{400, problem, problem};
    return false;
  }
  if (writeError_ != 0) {
    errno = writeError_;
    error = StoreFailure("cannot write " + std::string(name) + " of " + serial_);
    return false;
  }
  if (fd_ < 0) {
    error = LogError{500, "no log was received", "no temporary file"};
    return false;
  }
  if (overQuota_) {
    error = LogError{kInsufficientStorage, "the device's log quota of bytes is used up", "byte quota used up"};
    return false;
  }
  int failure = 0;
  // The reservation gives way to the log's own size.
  if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) failure = errno;
  if (failure == 0 && fsync(fd_) != 0) failure = errno;
  if (close(fd_) != 0 && failure == 0) failure = errno;
  fd_ = -1;
  if (failure != 0) {
    errno = failure;
    error = StoreFailure("cannot store " + std::string(name) + " of " + serial_);
    return false;
  }
  // Filing the log and, should its entry not become durable, taking the
  // name back are one step for all the device's uploads: no other upload
  // of the same bytes is acknowledged as a duplicate of a log taken back.
  const int deviceLock = store_->LockDevice(serial_, error);
  if (deviceLock < 0) return false;
  const bool filed = File(name, stored, error);
  close(deviceLock);
  return filed;
}

bool IncomingLog::File(std::string_view name, StoredLog& stored, LogError& error) {
  // Never over a stored log: the first free name of name, "name (2)", ...
  // unless one of them already holds these very bytes.
  for (int copy = 1; copy <= kMaxCopies; ++copy) {
    const std::string candidate = copy == 1 ? std::string(name) : NameOfCopy(name, copy);
    const int linked = LinkAs(candidate);
    if (linked < 0) {
      error = StoreFailure("cannot store " + candidate + " of " + serial_);
      return false;
    }
    if (linked == 0) {
      const int same = SameBytesAs(candidate);
      if (same < 0) {
        error = StoreFailure("cannot compare " + candidate + " of " + serial_);
        return false;
      }
      if (same == 0) continue;
    }
    stored = StoredLog{candidate, linked == 0};
    if (linked == 0) {
      unlinkat(folderFd_, tempName_.c_str(), 0);
      tempName_.clear();
    }
    // The file's entry must outlive a crash before the device is told it
    // may delete its copy. When it may not, a log filed here is taken
    // back: the device sends it again, and until then it counts against
    // no quota.
    if (fsync(folderFd_) != 0) {
      error = StoreFailure("cannot sync the folder of " + candidate + " of " + serial_);
      if (linked == 1) unlinkat(folderFd_, candidate.c_str(), 0);
      return false;
    }
    return true;
  }
  error = LogError{409, "too many different logs of this name in this folder",
                   "more than " + std::to_string(kMaxCopies) + " logs named " + std::string(name)};
  return false;
}

int IncomingLog::LinkAs(const std::string& name) {
  // renameat2 without replacing where the file system has it; a hard link
  // (atomic on every POSIX file system, NFS included) where it has not.
  if (renameat2(folderFd_, tempName_.c_str(), folderFd_, name.c_str(), RENAME_NOREPLACE) == 0) {
    tempName_.clear();
    return 1;
  }
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (linkat(folderFd_, tempName_.c_str(), folderFd_, name.c_str(), 0) != 0) return errno == EEXIST ? 0 : -1;
  unlinkat(folderFd_, tempName_.c_str(), 0);
  tempName_.clear();
  return 1;
}

int IncomingLog::SameBytesAs(const std::string& name) {
  // Not a regular file (a folder, a link in the way): other bytes.
  const int stored = openat(folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (stored < 0) return errno == ELOOP || errno == EISDIR || errno == ENXIO ? 0 : -1;
  const int received = openat(folderFd_, tempName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int same = received < 0 ? -1 : 0;
  struct stat info {};
  if (received >= 0 && fstat(stored, &info) != 0) same = -1;
  if (received >= 0 && same == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size_) {
    same = 1;
    std::vector<char> a(64 * 1024), b(64 * 1024);
    for (std::uint64_t left = size_; same == 1 && left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size()));
      if (!ReadFully(stored, a.data(), want) || !ReadFully(received, b.data(), want)) {
        same = -1;
      } else if (std::memcmp(a.data(), b.data(), want) != 0) {
        same = 0;
      }
      left -= want;
    }
  }
  const int saved = errno;
  if (received >= 0) close(received);
  close(stored);
  errno = saved;
  return same;
}

}  // namespace jov_server
