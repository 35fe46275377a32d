// The test hook of OpenDocument, the same on every platform.
#include <mutex>

#include "platform/shell.h"

namespace shell_testing {

namespace {

std::mutex g_openHookMutex;
std::function<void(std::u16string_view)> g_openHook;

}  // namespace

void SetOpenDocumentHook(std::function<void(std::u16string_view)> record) {
  std::lock_guard lock(g_openHookMutex);
  g_openHook = std::move(record);
}

bool HookTookDocument(std::u16string_view path) {
  std::lock_guard lock(g_openHookMutex);
  if (!g_openHook) return false;
  g_openHook(path);
  return true;
}

}  // namespace shell_testing
