// What the two back ends share: the throttle's arithmetic, time limits,
// and the calling thread's last error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/storage/storage.h"

namespace jov_server::storage_internal {

// Check-ins older than this are dropped with the expired sessions.
inline constexpr std::int64_t kCheckInKeepSeconds = 30 * 24 * 3600;

// a - b, held at the int64 range instead of overflowing.
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b);
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

struct FailureRecord {
  std::int64_t failures = 0;
  std::int64_t lockedUntilMs = 0;
  std::int64_t lastFailureMs = 0;
};

// The record after one more failure at nowMs (`before` is none for a key
// without one).
FailureRecord NextFailure(const std::optional<FailureRecord>& before, std::int64_t nowMs,
                          const ThrottlePolicyMs& policy);

// Unix seconds now: when a list was saved or an account set, which the
// callers give no time for.
std::int64_t UnixNow();

// Each thread reads the error of its own last call, so the server's
// threads never report one another's failures.
class ThreadErrors {
 public:
  void Set(std::string text) {
    std::lock_guard lock(mutex_);
    texts_[std::this_thread::get_id()] = std::move(text);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    texts_.erase(std::this_thread::get_id());
  }
  std::string Get() const {
    std::lock_guard lock(mutex_);
    const auto found = texts_.find(std::this_thread::get_id());
    return found == texts_.end() ? std::string() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::string> texts_;
};

}  // namespace jov_server::storage_internal
