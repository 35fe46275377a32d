/*
 * Maps a whole file for reading on construction and undoes it on destruction. The members are set
 * only when every step has worked, so a null data_ and a zero mapping_ mean there is nothing to
 * release.
 */
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "platform/file_map.h"
#include "platform/win32_text.h"

namespace platform {

ReadOnlyFileMap::ReadOnlyFileMap(const std::string& path) {
  // Others may read it meanwhile, nobody write it.
  const HANDLE file = CreateFileW(WideOfUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) <= SIZE_MAX) {
    // Two zero sizes stand for the file's present size; an empty file would fail here, hence the
    // test above.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (data != nullptr) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<std::uint64_t>(size.QuadPart);
        mapping_ = reinterpret_cast<std::intptr_t>(mapping);
      } else {
        CloseHandle(mapping);
      }
    }
  }
  // The mapping keeps the file open.
  CloseHandle(file);
}

ReadOnlyFileMap::~ReadOnlyFileMap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (mapping_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
}

void ReadOnlyFileMap::ReleasePages() {
  // Unlocking pages that were never locked takes them out of the working set; the view itself
  // stays valid.
  if (data_ != nullptr) VirtualUnlock(const_cast<unsigned char*>(data_), static_cast<SIZE_T>(size_));
}

}  // namespace platform
