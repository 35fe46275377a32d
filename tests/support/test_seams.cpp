// The tests' answers at the tool's seams, set through test_seams.h.
#include "support/test_seams.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "platform/file_system.h"
#include "seams/seams.h"

namespace {

// Guards all the settings below except g_failFlushes, which is atomic. The mutex is not recursive
// and is held while the reorder function and the open hook run, so neither of them may call a
// setter or a seam that locks it.
std::mutex g_mutex;
// std::less<> lets find take a string_view without building a string for each lookup.
std::set<std::u16string, std::less<>> g_failingRemovals;
std::u16string g_failingChange;
std::atomic<bool> g_failFlushes{false};
std::function<void(std::u16string_view)> g_openHook;
std::optional<std::string> g_serverBase;
std::optional<std::string> g_signer;
std::optional<std::pair<long, long>> g_stallLimits;
std::function<void(std::vector<platform::FolderEntry>&)> g_reorderListing;

// Copies the setting under the lock and reports whether there was one. When nothing is set, value
// is left as the caller had it. The optional is passed by reference so that it is read only after
// the lock is taken.
bool TakeIfSet(const std::optional<std::string>& set, std::string* value) {
  std::lock_guard lock(g_mutex);
  if (!set) return false;
  *value = *set;
  return true;
}

}  // namespace

namespace seams {

void ReorderListing(std::vector<platform::FolderEntry>* entries) {
  std::lock_guard lock(g_mutex);
  if (g_reorderListing) g_reorderListing(*entries);
}

bool RemovalMadeToFail(std::u16string_view name) {
  std::lock_guard lock(g_mutex);
  return g_failingRemovals.find(name) != g_failingRemovals.end();
}

bool ChangeMadeToFail(std::u16string_view path) {
  std::lock_guard lock(g_mutex);
  // An empty setting means no failure, so it must not match an empty path. Only the one path set
  // last fails, and it has to match exactly.
  return !g_failingChange.empty() && path == g_failingChange;
}

bool FlushesMadeToFail() { return g_failFlushes; }

bool DocumentTakenByTest(std::u16string_view path) {
  std::lock_guard lock(g_mutex);
  // With no hook the caller is told that the test did not take the document.
  if (!g_openHook) return false;
  g_openHook(path);
  return true;
}

bool ServerBaseOverride(std::string* value) { return TakeIfSet(g_serverBase, value); }

bool ExpectedSignerOverride(std::string* value) { return TakeIfSet(g_signer, value); }

bool StallLimitsOverride(long* connectTimeoutSeconds, long* lowSpeedTimeSeconds) {
  std::lock_guard lock(g_mutex);
  if (!g_stallLimits) return false;
  *connectTimeoutSeconds = g_stallLimits->first;
  *lowSpeedTimeSeconds = g_stallLimits->second;
  return true;
}

}  // namespace seams

namespace file_system_testing {
void SetListingOrder(std::function<void(std::vector<platform::FolderEntry>&)> reorder) {
  std::lock_guard lock(g_mutex);
  g_reorderListing = std::move(reorder);
}
void FailRemovalOf(std::u16string name) {
  std::lock_guard lock(g_mutex);
  // Names add up over several calls until ClearRemovalFailures, unlike the other setters here,
  // which replace the earlier value.
  g_failingRemovals.insert(std::move(name));
}
void ClearRemovalFailures() {
  std::lock_guard lock(g_mutex);
  g_failingRemovals.clear();
}
void FailChangesInto(std::u16string path) {
  std::lock_guard lock(g_mutex);
  g_failingChange = std::move(path);
}
}  // namespace file_system_testing

namespace file_write_testing {
void FailFlushes(bool fail) { g_failFlushes = fail; }
}  // namespace file_write_testing

namespace shell_testing {
void SetOpenDocumentHook(std::function<void(std::u16string_view)> record) {
  std::lock_guard lock(g_mutex);
  g_openHook = std::move(record);
}
}  // namespace shell_testing

namespace server_requests_testing {
void SetServerBase(std::string base) {
  std::lock_guard lock(g_mutex);
  // Nothing here takes the base back, so it holds for the rest of the process or until the next
  // call.
  g_serverBase = std::move(base);
}
}  // namespace server_requests_testing

namespace self_update_testing {
void SetExpectedSigner(std::string signer) {
  std::lock_guard lock(g_mutex);
  g_signer = std::move(signer);
}
}  // namespace self_update_testing

namespace http_transfer_testing {
void SetStallLimits(long connectTimeoutSeconds, long lowSpeedTimeSeconds) {
  std::lock_guard lock(g_mutex);
  // Both limits are stored as one pair, so a reader cannot get one old and one new value.
  g_stallLimits = std::make_pair(connectTimeoutSeconds, lowSpeedTimeSeconds);
}
}  // namespace http_transfer_testing
