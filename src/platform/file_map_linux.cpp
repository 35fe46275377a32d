/*
 * Maps a whole regular file for reading on construction and unmaps it on destruction. A null data_
 * stands for any failure, so the destructor and ReleasePages test it first.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/file_map.h"

namespace platform {

ReadOnlyFileMap::ReadOnlyFileMap(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat info {};
  // mmap refuses a length of zero, so an empty file stays unmapped.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= SIZE_MAX) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      data_ = static_cast<const unsigned char*>(data);
      size_ = size;
    }
  }
  // The mapping outlives its descriptor.
  close(fd);
}

ReadOnlyFileMap::~ReadOnlyFileMap() {
  if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), static_cast<std::size_t>(size_));
}

void ReadOnlyFileMap::ReleasePages() {
  // Nothing writes through the mapping, so dropped pages lose no data, and the addresses stay
  // valid.
  if (data_ != nullptr) madvise(const_cast<unsigned char*>(data_), static_cast<std::size_t>(size_), MADV_DONTNEED);
}

}  // namespace platform
