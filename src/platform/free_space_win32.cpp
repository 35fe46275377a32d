/*
 * Asks Windows for the room a folder's volume has left and for its cluster size. The free figure
 * decides success; the cluster size is a refinement that falls back to 1.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/free_space.h"
#include "platform/win32_text.h"

namespace platform {

bool SpaceOf(const std::string& folder, VolumeSpace* space) {
  const std::wstring path = WideOfUtf8(folder.empty() ? std::string(".") : folder);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return false;
  // This is the room available to the calling user, so a disk quota can make it smaller than the
  // volume's free space.
  space->freeBytes = available.QuadPart;
  // The cluster size needs the volume's root.
  wchar_t full[MAX_PATH] = {};
  wchar_t root[MAX_PATH] = {};
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  space->blockBytes = 1;
  if (GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr) != 0 && GetVolumePathNameW(full, root, MAX_PATH) &&
      GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
    // 8 sectors of 512 bytes give 4096.
    space->blockBytes = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    if (space->blockBytes == 0) space->blockBytes = 1;
  }
  return true;
}

}  // namespace platform
