/*
 * Counts one more failed login and, past the free ones, sets a lock that doubles with each further
 * failure up to a cap; sums and differences stop at the int64 limits.
 */
#include "server/storage/failure_record.h"

#include <algorithm>
#include <limits>

namespace jov_server {

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

FailureRecord NextFailure(const std::optional<FailureRecord>& before, std::int64_t nowMs,
                          const ThrottlePolicyMs& policy) {
  FailureRecord record;
  if (before) {
    record = *before;
    if (SaturatingSub(nowMs, record.lastFailureMs) > policy.forgetAfterMs) record.failures = 0;
  }
  record.failures = SaturatingAdd(record.failures, 1);
  record.lastFailureMs = nowMs;
  const std::int64_t over = SaturatingSub(record.failures, policy.freeFailures);
  if (over > 0) {
    const int doublings = static_cast<int>(std::min<std::int64_t>(over - 1, 20));
    const std::int64_t first = std::max<std::int64_t>(policy.firstLockMs, 0);
    const std::int64_t cap = std::max<std::int64_t>(policy.maxLockMs, 0);
    // Shifting the cap right avoids overflowing the first lock: with first 1000 and cap 60000, 6
    // doublings compare 1000 with 937 and give 60000, while 5 compare it with 1875 and give 32000.
    const std::int64_t lock = first > (cap >> doublings) ? cap : first << doublings;
    record.lockedUntilMs = SaturatingAdd(nowMs, lock);
  } else if (record.lockedUntilMs <= nowMs) {
    // A lock still running stays, even when the count has just started over.
    record.lockedUntilMs = 0;
  }
  return record;
}

}  // namespace jov_server
