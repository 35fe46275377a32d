#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "platform/module_path.h"
#include "platform/win32_text.h"

namespace platform {

std::u16string ExecutablePathWide(std::size_t capacity) {
  if (capacity == 0) return {};
  std::vector<wchar_t> buffer(capacity, L'\0');
  // A path that does not fit comes back cut and NUL-terminated.
  GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(capacity));
  buffer.back() = L'\0';
  return U16Of(buffer.data());
}

std::string ExecutablePathUtf8(std::size_t capacity) {
  // The wide path turned into UTF-8, so that it names the same file as the
  // core's other UTF-8 paths whatever the ANSI code page is.
  if (capacity == 0) return {};
  std::string path = Utf16ToUtf8(ExecutablePathWide(32768));
  if (path.size() > capacity - 1) path.resize(capacity - 1);
  return path;
}

}  // namespace platform
