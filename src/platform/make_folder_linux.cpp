#include "platform/make_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

}  // namespace platform
