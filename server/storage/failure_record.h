// The login throttle's arithmetic on one key's record of failed logins,
// applied inside the storage's transaction that counts a failure.
#pragma once

#include <cstdint>
#include <optional>

#include "server/storage/storage.h"

namespace jov_server {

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

}  // namespace jov_server
