// Preloaded (LD_PRELOAD) into the real tool by the interruption tests: it
// ends the process with SIGKILL at a chosen moment of its writing, as a
// pulled card, a closed lid or a killed task would, without any hook in the
// tool itself.
//   JOV_KILL_WRITE_PREFIX=text  writes to a regular file whose bytes begin
//                               with `text` (a file written in pieces may get
//                               fewer in its first write): once `text` is
//                               reached, half of that write goes out, then
//                               SIGKILL
//   JOV_KILL_AFTER_RENAME=name  a rename() onto `name` (the last path
//                               component) succeeds, then SIGKILL
//   JOV_KILL_AT_PAGE_RELEASE=1  the first madvise(MADV_DONTNEED): a patch's
//                               rebuild gives back the pages of its first
//                               MiBs, written into the mapped temporary
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool IsRegularFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static int startedFd = -1;  // a file whose first bytes were the start of the prefix
  static size_t startedBytes = 0;
  const char* prefix = std::getenv("JOV_KILL_WRITE_PREFIX");
  const size_t prefixSize = prefix != nullptr ? std::strlen(prefix) : 0;
  if (prefixSize > 0 && size > 0 && IsRegularFile(fd)) {
    // A file's first write decides, also for a descriptor used again.
    if (lseek(fd, 0, SEEK_CUR) == 0) {
      const bool starts = std::memcmp(data, prefix, size < prefixSize ? size : prefixSize) == 0;
      if (starts) {
        startedFd = fd;
        startedBytes = 0;
      } else if (fd == startedFd) {
        startedFd = -1;
      }
    }
    if (fd == startedFd) {
      if (startedBytes + size >= prefixSize) {
        real(fd, data, size / 2);
        raise(SIGKILL);
      }
      startedBytes += size;
    }
  }
  return real(fd, data, size);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  const char* name = std::getenv("JOV_KILL_AFTER_RENAME");
  if (result == 0 && name != nullptr && std::strcmp(LastComponent(to), name) == 0) raise(SIGKILL);
  return result;
}

extern "C" int madvise(void* address, size_t length, int advice) {
  static const auto real = Next<int (*)(void*, size_t, int)>("madvise");
  if (advice == MADV_DONTNEED && std::getenv("JOV_KILL_AT_PAGE_RELEASE") != nullptr) raise(SIGKILL);
  return real(address, length, advice);
}
