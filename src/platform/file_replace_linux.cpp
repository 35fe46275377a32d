/*
 * Writes a file under a temporary name in the target's own folder, then renames it over the
 * target, so a reader finds either the old contents or the new ones. A separate call flushes the
 * file system afterwards, so that many replacements can share one wait.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

namespace {

std::string TemporaryNameBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // In process 42 the first name for "data/a.bin" is "data/.a.bin.jov-42-0.tmp"; the same folder
  // means the same file system, which rename needs.
  return folder + "." + name + ".jov-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const char* data, std::size_t size) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryNameBeside(path);
    // O_EXCL refuses a name already present, left perhaps by an earlier process with the same
    // number; the next attempt counts on.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = WriteAll(fd, data, size);
  // The close comes first in the expression so that it runs even after a failed write.
  ok = (close(fd) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool FlushWritesUnder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace platform
