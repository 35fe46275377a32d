// The test seams of deletions, folder removals and changes of the current
// directory, the same on every platform.
#include <mutex>
#include <set>

#include "platform/file_system.h"

namespace file_system_testing {

namespace {

std::mutex g_failMutex;
std::set<std::u16string, std::less<>> g_failingNames;
std::u16string g_failingChange;

}  // namespace

void FailRemovalOf(std::u16string name) {
  std::lock_guard lock(g_failMutex);
  g_failingNames.insert(std::move(name));
}

void ClearRemovalFailures() {
  std::lock_guard lock(g_failMutex);
  g_failingNames.clear();
}

bool RemovalMadeToFail(std::u16string_view name) {
  std::lock_guard lock(g_failMutex);
  return g_failingNames.find(name) != g_failingNames.end();
}

void FailChangesInto(std::u16string path) {
  std::lock_guard lock(g_failMutex);
  g_failingChange = std::move(path);
}

bool ChangeMadeToFail(std::u16string_view path) {
  std::lock_guard lock(g_failMutex);
  return !g_failingChange.empty() && path == g_failingChange;
}

}  // namespace file_system_testing
