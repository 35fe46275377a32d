// A folder's entries as the checks and removals of history read them:
// opened below an open folder without following a symbolic link, each
// entry's kind and size without following one either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jov_server {

struct FolderEntry {
  std::string name;
  bool folder = false;
  bool regular = false;  // a regular file (not a link, FIFO, device, ...)
  std::uint64_t size = 0;
};

// The folder `name` below the open folder `parent` (AT_FDCWD: a path),
// never through a link: its descriptor, or -1 with errno set.
int OpenFolderBelow(int parent, const std::string& name);

// The entries of the open folder `fd` (not closed), sorted by name as
// bytes compare. False with errno set when it cannot be read.
bool ListFolder(int fd, std::vector<FolderEntry>& entries);

}  // namespace jov_server
