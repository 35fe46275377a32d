/*
 * Makes single folders, or a whole tree by recursing up to an existing parent and creating
 * downwards.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/make_folder.h"
#include "platform/win32_text.h"

namespace platform {

bool MakeFolder(const std::string& path) {
  return CreateDirectoryW(WideOfUtf8(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool MakePrivateFolderTree(const std::string& path) {
  const std::wstring wide = WideOfUtf8(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto slash = path.find_last_of("\\/");
  // In "C:\a" the last slash is at 2, so the recursion stops before it would try to make "C:".
  if (slash != std::string::npos && slash > 2 && !MakePrivateFolderTree(path.substr(0, slash))) return false;
  // A folder in the user's profile inherits the profile's own access list.
  return MakeFolder(path);
}

}  // namespace platform
