#include <sys/statvfs.h>

#include "platform/free_space.h"

namespace platform {

bool SpaceOf(const std::string& folder, VolumeSpace* space) {
  struct statvfs info {};
  if (statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return false;
  // Some FUSE file systems answer with no figures at all: nothing known.
  if (info.f_blocks == 0) return false;
  space->blockBytes = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (space->blockBytes == 0) space->blockBytes = 1;
  space->freeBytes = static_cast<std::uint64_t>(info.f_bavail) * space->blockBytes;
  return true;
}

}  // namespace platform
