/*
 * Builds the state folder's path from LOCALAPPDATA, converted to UTF-8.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/make_folder.h"
#include "platform/user_state.h"
#include "platform/win32_text.h"

namespace platform {

std::string UserStateFolder() {
  const wchar_t* localAppData = _wgetenv(L"LOCALAPPDATA");
  // An empty value would otherwise give "\jov-r", at the root of the current drive.
  if (localAppData == nullptr || localAppData[0] == L'\0') return {};
  const std::string folder = Utf16ToUtf8(U16Of(localAppData)) + "\\jov-r";
  return MakePrivateFolderTree(folder) ? folder : std::string();
}

}  // namespace platform
