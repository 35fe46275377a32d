/*
 * Opens subfolders without following links and lists a folder through its descriptor, sorted by
 * name. Failures leave errno set for the caller's message.
 */
#include "server/history/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace jov_server {

int OpenFolderBelow(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ListFolder(int fd, std::vector<FolderEntry>& entries) {
  entries.clear();
  // A descriptor of its own: closedir closes the one it is given.
  const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* folder = fdopendir(listFd);
  if (folder == nullptr) {
    const int saved = errno;
    close(listFd);
    errno = saved;
    return false;
  }
  int readError = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno before each call, as
    // fstatat may have set it, tells them apart.
    errno = 0;
    const dirent* item = readdir(folder);
    if (item == nullptr) {
      readError = errno;
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Gone meanwhile: not there.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, S_ISDIR(info.st_mode), S_ISREG(info.st_mode),
                       S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0});
  }
  closedir(folder);
  if (readError != 0) {
    errno = readError;
    return false;
  }
  // Byte order, which the content store's check relies on to walk files alongside the listed keys.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace jov_server
