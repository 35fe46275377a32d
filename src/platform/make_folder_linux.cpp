/*
 * Makes single folders, or a private tree by recursing up to an existing parent and creating
 * downwards.
 */
#include "platform/make_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

bool MakePrivateFolderTree(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const auto slash = path.find_last_of('/');
  // Stopping at slash 0 keeps "/a" from asking for an empty parent path.
  if (slash != std::string::npos && slash > 0 && !MakePrivateFolderTree(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace platform
