#include <winsock2.h>
#include <windows.h>

#include "platform/make_folder.h"
#include "platform/win32_text.h"

namespace platform {

bool MakeFolder(const std::string& path) {
  return CreateDirectoryW(WideOfUtf8(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace platform
