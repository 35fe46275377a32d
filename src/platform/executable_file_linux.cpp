/*
 * Turns read permission into execute permission on a regular file.
 */
#include "platform/executable_file.h"

#include <sys/stat.h>

namespace platform {

bool MakeExecutable(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const mode_t mode = info.st_mode & 07777;
  const mode_t readers = mode & (S_IRUSR | S_IRGRP | S_IROTH);
  // For mode 0644 the read bits 0444 shift to 0111, which gives 0755.
  return chmod(path.c_str(), mode | (readers >> 2)) == 0;
}

}  // namespace platform
