// Making one folder, as CreateDirectoryW does.
#pragma once

#include <string>

namespace platform {

// Makes the folder `path` (UTF-8). Returns true when it was made or a file
// of that name exists already, false for any other failure.
bool MakeFolder(const std::string& path);

}  // namespace platform
