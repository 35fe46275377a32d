/*
 * Opens the logs folder through the store, reads its room with fstatvfs and, when asked and the
 * figures show it neither read-only nor full, tries a real write. The first failed step sets the
 * fault and its text, while room already read stays in the result. Nothing is kept between calls.
 */
#include "server/logs/log_store_probe.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jov_server {

namespace {

LogStoreLook Failed(int error, const char* step) {
  LogStoreLook look;
  look.fault = FaultOf(error);
  look.problem = std::string(step) + ": " + std::strerror(error);
  return look;
}

// Writes, syncs and removes the probe file: what an upload does, in small.
LogStoreLook WriteProbe(int root, const std::string& name) {
  // Without O_EXCL, a probe file left under this name is reused; O_NOFOLLOW makes the open fail on
  // a symbolic link.
  const int file = openat(root, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return Failed(errno, "cannot make a file");
  int failure = 0;
  const char byte = '\n';
  ssize_t written = 0;
  while ((written = write(file, &byte, 1)) < 0 && errno == EINTR) {
  }
  // A write of 0 bytes sets no errno, so it counts as ENOSPC.
  if (written != 1) failure = written < 0 ? errno : ENOSPC;
  if (failure == 0 && fsync(file) != 0) failure = errno;
  // Cleanup runs after a failure too, but the first errno is the one reported.
  if (close(file) != 0 && failure == 0) failure = errno;
  if (unlinkat(root, name.c_str(), 0) != 0 && errno != ENOENT && failure == 0) failure = errno;
  return failure == 0 ? LogStoreLook{} : Failed(failure, "cannot write a file");
}

}  // namespace

std::string LogStoreProbeName() {
  char host[256] = {};
  // The byte held back stays zero, as a truncated name may come without a terminator.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // "\" is in no serial, so no device's folder is ever taken for it.
  return std::string(".probe\\") + host + "." + std::to_string(getpid());
}

LogStoreLook LookAtLogStore(const LogStore& store, const std::string& probeName, bool writeProbe) {
  LogError error;
  const int root = store.OpenRoot(error);
  if (root < 0) {
    LogStoreLook look;
    look.fault = error.fault;
    look.problem = error.errorNumber != 0 ? std::string("cannot open the folder: ") + std::strerror(error.errorNumber)
                                          : "no longer a mount point: its file system is gone";
    return look;
  }
  LogStoreLook look;
  struct statvfs room {};
  if (fstatvfs(root, &room) != 0) {
    look = Failed(errno, "cannot read its room");
  } else {
    look.roomKnown = true;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000.
    look.freeBytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    // Some file systems count no files (f_files 0): no limit to tell.
    look.filesKnown = room.f_files != 0;
    look.freeFiles = room.f_favail;
    if ((room.f_flag & ST_RDONLY) != 0) {
      look.fault = LogStoreFault::kReadOnly;
      look.problem = std::strerror(EROFS);
    } else if (room.f_bavail == 0 || (room.f_files != 0 && room.f_favail == 0)) {
      look.fault = LogStoreFault::kFull;
      look.problem = std::strerror(ENOSPC);
    } else if (writeProbe) {
      // Only these two fields are taken over: copying the whole look would wipe the room read
      // above.
      const LogStoreLook written = WriteProbe(root, probeName);
      look.fault = written.fault;
      look.problem = written.problem;
    }
  }
  close(root);
  return look;
}

}  // namespace jov_server
