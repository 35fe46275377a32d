/*
 * Replaces a file by filling a temporary in the same folder and renaming it over the target, so
 * the target's name leads to either the old bytes or the new ones. Begin opens the temporary,
 * Write or Map fills it, and Commit closes and renames it; Abandon, which the destructor also
 * runs, deletes what was not committed. handle_ and temporary_ carry the state between these
 * calls: a negative handle_ means nothing is open, an empty temporary_ means nothing is left to
 * delete. FlushWritesUnder completes commits made with kLater.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_write.h"
#include "platform/temporary_name.h"
#include "seams/seams.h"

namespace platform {

namespace {

// The slash is kept so that a name can be appended directly: "a/b.txt" gives "a/", and "b.txt"
// gives "", the current directory.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A single write may take only part of the bytes, so the loop moves on by what was taken. An
// interrupted call is repeated with the same range.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes sets no errno and would keep the loop running forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool Flush(int fd) {
  if (seams::FlushesMadeToFail()) {
    errno = EIO;
    return false;
  }
  return fdatasync(fd) == 0;
}

// The rename itself must survive a power loss too.
void FlushFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The result is ignored because the rename has already happened.
  fsync(fd);
  close(fd);
}

}  // namespace

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {}

FileReplacement::~FileReplacement() { Abandon(); }

bool FileReplacement::Begin() {
  const std::string folder = FolderOf(path_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = folder + NewTemporaryName(static_cast<std::uint32_t>(getpid()));
    // Readable too: a mapping for writing needs it.
    const int fd = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      handle_ = fd;
      return true;
    }
    // Only a name already taken is worth another try; the next attempt gets a new counter value.
    if (errno != EEXIST) break;
  }
  // No file was created here, so Abandon must find no name to delete.
  temporary_.clear();
  return false;
}

bool FileReplacement::Write(const char* data, std::size_t size) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  return WriteAll(static_cast<int>(handle_), data, size);
}

char* FileReplacement::Map(std::uint64_t size) {
  if (handle_ < 0 || mapped_ != nullptr || size == 0 || size > SIZE_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = static_cast<int>(handle_);
  // Reserving the blocks now makes a full disk fail here instead of faulting a later store into
  // the mapping. The call returns its error and does not set errno.
  const int allocated = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (allocated != 0) {
    errno = allocated;
    return nullptr;
  }
  void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  mapped_ = static_cast<char*>(data);
  mappedSize_ = size;
  return mapped_;
}

void FileReplacement::ReleaseMappedPages() {
  if (mapped_ != nullptr) madvise(mapped_, static_cast<std::size_t>(mappedSize_), MADV_DONTNEED);
}

void FileReplacement::Unmap() {
  if (mapped_ != nullptr) munmap(mapped_, static_cast<std::size_t>(mappedSize_));
  mapped_ = nullptr;
  mappedSize_ = 0;
}

bool FileReplacement::Commit(FlushTiming timing) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  // The mapped bytes are the file's already: they are flushed with it.
  Unmap();
  const int fd = static_cast<int>(handle_);
  // Given up before any step can fail, so that Abandon cannot close the same descriptor number a
  // second time.
  handle_ = -1;
  bool ok = true;
  if (timing == FlushTiming::kBeforeRename) ok = Flush(fd);
  // The card starts writing these bytes now, while the next file downloads,
  // so that the flush at the end has little left to wait for. Only a start:
  // errors show at that flush.
  if (ok && timing == FlushTiming::kLater) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // Kept aside because close and unlink may overwrite errno; the first failure is the one
  // reported.
  int savedError = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedError = errno;
  }
  if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ok = false;
    savedError = errno;
  }
  if (!ok) {
    unlink(temporary_.c_str());
    temporary_.clear();
    errno = savedError != 0 ? savedError : EIO;
    return false;
  }
  temporary_.clear();
  if (timing == FlushTiming::kBeforeRename) FlushFolder(FolderOf(path_));
  return true;
}

void FileReplacement::Abandon() {
  // Cleanup may change errno, and a caller may read it after the destructor has run.
  const int savedError = errno;
  Unmap();
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  errno = savedError;
}

bool FlushWritesUnder(const std::string& folder) {
  if (seams::FlushesMadeToFail()) return false;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}

void RemoveStaleTemporaries(const std::string& folder) {
  const bool isRoot = folder.empty() || folder == ".";
  // A folder that is a link is not the card's: nothing in it is touched.
  const int fd = open(isRoot ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the listing owns fd and closedir closes it; only a failed call leaves it to be
  // closed here.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(listing)) {
    if (!IsToolTemporaryName(entry->d_name, isRoot)) continue;
    struct stat status {};
    // A symbolic link with a matching name is judged as a link, so it is not a regular file and
    // stays.
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    unlinkat(fd, entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace platform
