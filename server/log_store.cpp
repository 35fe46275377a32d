/*
 * Keeps each device's logs in a folder tree named after its serial, within quotas of bytes,
 * entries and depth. An upload goes through IncomingLog: Begin measures the device's usage and
 * opens the target folder through LogStore, Append writes to a temporary file there, and Finish
 * renames that file to the log's name. A log therefore appears under its name only when complete,
 * and Discard removes a failed or abandoned upload. Folders below the root are opened one
 * component at a time, each relative to its parent's descriptor.
 */
#include "server/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "server/accounts.h"
#include "server/file_digest.h"
#include "server/published_path.h"

namespace jov_server {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxFolderValueBytes = 1024;
constexpr int kInsufficientStorage = 507;

// Does not look for '/': LogFolderProblem has split the value at it, and LogNameProblem refuses it
// beforehand.
std::string ComponentProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a '" + std::string(name) + "' component";
  if (name.size() > kMaxNameBytes) return "a name longer than 255 bytes";
  for (const char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "a NUL byte";
    if (byte < 0x20 || byte == 0x7F) return "a control character";
    if (c == '\\') return "a '\\'";
  }
  if (!IsValidUtf8(name)) return "text that is not UTF-8";
  return {};
}

// Empty components are kept, so that ComponentProblem refuses them: "a//b" gives "a", "", "b", and
// "a/" gives "a", "". An empty value gives no components.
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
// through a symbolic link.
int EnterFolder(int parent, const std::string& name, bool make) {
  // EEXIST is no failure: another upload may have made the folder since the caller found it
  // missing. If the name is something other than a folder, the openat below fails.
  if (make && mkdirat(parent, name.c_str(), 0750) != 0 && errno != EEXIST) return -1;
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Takes over `folder`: closedir closes it, or close when no listing can be opened. Folders count
// as entries but add no bytes. With a depth of 2, the contents of the device's folder, of "a" and
// of "a/b" are counted, which is as deep as OpenFolder goes.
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
    if (S_ISDIR(info.st_mode) && depthLeft > 0) {
      const int inner = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) AddUsage(inner, depthLeft - 1, usage);
    }
  }
  closedir(listing);
}

// Reads errno, so it must still hold the failed call's code. The system's text goes into the
// detail, not into the reply.
LogError Failed(const std::string& reply, const std::string& detail) {
  return LogError{500, reply, detail + ": " + std::strerror(errno)};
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

LogStore::LogStore(std::filesystem::path root, LogQuota quota) : root_(std::move(root)), quota_(quota) {}

// Returns a descriptor that the caller closes, or -1 with `error` set. Missing folders are made on
// the way down, and those made before a later failure stay.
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
  // The logs folder itself is the maker's choice and may be a link; below
  // it, nothing is followed.
  int folder = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    error = Failed("the log store cannot be opened", "cannot open the logs folder " + root_.string());
    return -1;
  }
  std::vector<std::string> path{std::string(serial)};
  path.insert(path.end(), components.begin(), components.end());
  bool checkedQuota = false;
  std::string where = root_.string();
  for (const std::string& name : path) {
    where += "/" + name;
    // Tried without making first, so the quota's walk over the whole tree is spared when every
    // folder exists.
    int inner = EnterFolder(folder, name, false);
    if (inner < 0 && errno == ENOENT) {
      // A new folder counts against the device's entries.
      if (!checkedQuota && name != path.front()) {
        checkedQuota = true;
        // path.size() covers at most the new folders plus the log itself, as the device's own
        // folder is not in its usage. For "a/b" it is 3: with 98 entries and a quota of 100, 101
        // is too many and nothing is made. One check is enough for the whole path.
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
      // close may overwrite errno, which Failed reads.
      const int saved = errno;
      close(folder);
      errno = saved;
      error = saved == ELOOP || saved == ENOTDIR
                  ? LogError{409, "a log folder is in the way of a file or link", "not a folder: " + where}
                  : Failed("the log folder cannot be made", "cannot make " + where);
      return -1;
    }
    close(folder);
    folder = inner;
  }
  return folder;
}

// Walks the device's tree anew at each call. An invalid serial or a folder that cannot be opened
// counts as no usage; Begin leaves it to OpenFolder to report the error.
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
  // Before the folder is closed, because unlinkat needs its descriptor.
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

constexpr const char* kUploadPrefix = ".upload-";
// An upload's temporary file is written at 1 KiB/s at least (the front
// ends slower bodies); one untouched for this long belongs to a server
// that stopped in the middle of it.
constexpr time_t kStaleUploadSeconds = 600;

// Removes the temporary files that stopped servers left in `folderFd`, so
// they count against no quota for ever. Regular files only, by name.
void RemoveStaleUploads(int folderFd) {
  // A descriptor of its own, since closedir closes it while `folderFd` must stay open for the
  // upload.
  const int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* folder = fdopendir(listFd);
  if (folder == nullptr) {
    close(listFd);
    return;
  }
  const time_t now = time(nullptr);
  std::vector<std::string> stale;
  while (const dirent* item = readdir(folder)) {
    if (std::strncmp(item->d_name, kUploadPrefix, std::strlen(kUploadPrefix)) != 0) continue;
    struct stat info {};
    // Each write renews the modification time, so a running upload stays young; a file dated in
    // the future has a negative age and is kept.
    if (fstatat(folderFd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        now - info.st_mtim.tv_sec > kStaleUploadSeconds) {
      stale.emplace_back(item->d_name);
    }
  }
  closedir(folder);
  for (const std::string& name : stale) unlinkat(folderFd, name.c_str(), 0);
}

}  // namespace

bool IncomingLog::Begin(LogStore& store, std::string_view serial, std::string_view folderValue, LogError& error) {
  const LogUsage usage = store.UsageOf(serial);
  // The 1 is the temporary file, which later becomes the log. Refusing when the bytes are used up
  // also keeps the subtraction below from wrapping.
  if (usage.entries + 1 > store.Quota().entries || usage.bytes >= store.Quota().bytes) {
    error = LogError{kInsufficientStorage, "the device's log quota is used up",
                     "log quota of " + std::string(serial) + " used up"};
    return false;
  }
  roomBytes_ = store.Quota().bytes - usage.bytes;
  folderFd_ = store.OpenFolder(serial, folderValue, error);
  if (folderFd_ < 0) return false;
  RemoveStaleUploads(folderFd_);
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  const std::string name = kUploadPrefix + HexOf(random, sizeof random);
  fd_ = openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    error = Failed("the log cannot be written", "cannot make a temporary file for " + std::string(serial));
    return false;
  }
  // Set only once the file exists, so Discard never unlinks a file this upload did not make.
  tempName_ = name;
  return true;
}

bool IncomingLog::Append(const char* data, std::size_t length) {
  // After one failure all further pieces are refused, so the file never continues past a gap.
  if (fd_ < 0 || writeError_ != 0 || overQuota_) return false;
  // Written as a subtraction because size_ + length could overflow. With room for 1000 bytes and
  // 900 written, 100 more fit and 101 do not.
  if (length > roomBytes_ - size_) {
    overQuota_ = true;
    return false;
  }
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd_, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO stands in, and the loop cannot spin.
      writeError_ = n < 0 ? errno : EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += length;
  return true;
}

bool IncomingLog::Finish(std::string_view name, LogError& error) {
  if (!Store(name, error)) {
    Discard();
    return false;
  }
  return true;
}

bool IncomingLog::Store(std::string_view name, LogError& error) {
  const std::string problem = LogNameProblem(name);
  if (!problem.empty()) {
    error = LogError{400, problem, problem};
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
  int failure = writeError_;
  // Synced before the rename, so that after a crash the log's name does not stand for contents
  // that never reached the disk.
  if (failure == 0 && fsync(fd_) != 0) failure = errno;
  if (close(fd_) != 0 && failure == 0) failure = errno;
  // Cleared even when close failed: the number may already belong to another file, which Discard
  // would then close.
  fd_ = -1;
  const std::string target(name);
  // Within one folder the rename is atomic and replaces a log of the same name.
  if (failure == 0 && renameat(folderFd_, tempName_.c_str(), folderFd_, target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    // Brings back the first failure for Failed, whatever the later calls left in errno.
    errno = failure;
    error = Failed("the log cannot be stored", "cannot store " + target);
    return false;
  }
  tempName_.clear();
  return true;
}

}  // namespace jov_server
