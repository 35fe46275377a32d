/*
 * Takes the title from the executable's file name without its last extension: "C:\x\tool.v2.exe"
 * gives "tool.v2".
 */
#include <string>

#include "platform/dialog_host.h"
#include "platform/module_path.h"

namespace platform {

std::u16string MessageBoxTitle() {
  std::u16string path = ExecutablePathWide(32768);
  const std::size_t slash = path.find_last_of(u"\\/");
  if (slash != std::u16string::npos) path.erase(0, slash + 1);
  const std::size_t dot = path.find_last_of(u'.');
  if (dot != std::u16string::npos && dot != 0) path.erase(dot);
  return path;
}

}  // namespace platform
