#include <winsock2.h>
#include <windows.h>

#include "platform/file_rename.h"
#include "platform/win32_text.h"

namespace platform {

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
  return MoveFileExW(WideOfUtf8(from).c_str(), WideOfUtf8(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace platform
