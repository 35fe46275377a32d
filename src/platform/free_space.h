// How much room the file system holding a folder has left.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct VolumeSpace {
  std::uint64_t freeBytes = 0;   // what this user may still write
  std::uint64_t blockBytes = 1;  // the unit files take room in (a cluster)
};

// The room left on the volume of `folder` (UTF-8, relative to the current
// directory). False when it cannot be asked, or the file system gives no
// figures (then nothing is known about its room).
bool SpaceOf(const std::string& folder, VolumeSpace* space);

}  // namespace platform
