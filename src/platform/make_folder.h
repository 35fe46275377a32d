// Making one folder, as CreateDirectoryW does.
#pragma once

#include <string>

namespace platform {

// Makes the folder `path` (UTF-8). Returns true when it was made or a file
// of that name exists already, false for any other failure.
bool MakeFolder(const std::string& path);

// Makes the absolute folder `path` (UTF-8) and its missing parents, each
// readable by the user only where the system has such modes. True when the
// folder exists afterwards.
bool MakePrivateFolderTree(const std::string& path);

}  // namespace platform
