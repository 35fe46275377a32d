/*
 * Takes an flock on the lock file, made if absent, and holds it for as long as the object lives.
 */
#include "server/releases/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jov_server {

std::optional<StoreLock> StoreLock::Take(const std::filesystem::path& lockFile, Mode mode, std::string& error) {
  std::error_code ignored;
  // A failure here is not lost: the open below then fails and tells why.
  std::filesystem::create_directories(lockFile.parent_path(), ignored);
  // Refuses a symbolic link in the file's place, and closes the descriptor in programs started
  // later, which would otherwise keep the lock held.
  const int fd = open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + lockFile.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  int locked = 0;
  // A signal may break the wait, which is then taken up again.
  while ((locked = flock(fd, mode == Mode::kShared ? LOCK_SH : LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    error = "cannot lock " + lockFile.string() + ": " + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace jov_server
