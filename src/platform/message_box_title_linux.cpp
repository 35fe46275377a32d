/*
 * Takes the title from the executable's file name without its last extension: "/opt/tool.bin"
 * gives "tool", while ".tool" stays whole.
 */
#include <string>

#include "platform/dialog_host.h"
#include "platform/module_path.h"
#include "text/utf.h"

namespace platform {

std::u16string MessageBoxTitle() {
  std::string path = ExecutablePathUtf8(4096);
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  const std::size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot != 0) path.erase(dot);
  return Utf8ToUtf16(path);
}

}  // namespace platform
