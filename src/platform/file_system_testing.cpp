// The test seam of deletions and folder removals, the same on every platform.
#include <mutex>
#include <set>

#include "platform/file_system.h"

namespace file_system_testing {

namespace {

std::mutex g_failMutex;
std::set<std::u16string, std::less<>> g_failingNames;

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

}  // namespace file_system_testing
