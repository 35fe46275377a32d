/*
 * Keeps two tables of recent failed logins, one by serial and one by client address, under a
 * single mutex. Allowed answers whether a login may be tried, and its outcome is reported through
 * Failed or Succeeded. Count turns a run of failures into a lock time, which Allowed later
 * compares with the clock.
 */
#include "server/login_throttle.h"

#include <algorithm>

namespace jov_server {

namespace {

// A record without a failure for this long starts again from nothing.
constexpr std::chrono::hours kForgetAfter{1};

}  // namespace

std::string_view ThrottledAddress(std::string_view peer) {
  // The result views the caller's characters and is valid only as long as they are.
  const bool loopback = peer.substr(0, 4) == "127." || peer == "::1" || peer.substr(0, 14) == "::ffff:127.0.0";
  return loopback ? std::string_view() : peer;
}

// At least one record: with a limit of 0, Count would take an empty table for full and erase its
// end iterator.
LoginThrottle::LoginThrottle(std::size_t maxRecords) : maxRecords_(std::max<std::size_t>(maxRecords, 1)) {}

bool LoginThrottle::Locked(const Table& table, std::string_view key, Clock::time_point now) {
  const auto found = table.find(key);
  return found != table.end() && now < found->second.lockedUntil;
}

bool LoginThrottle::Allowed(std::string_view serial, std::string_view address) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  return !Locked(serials_, serial, now) && (address.empty() || !Locked(addresses_, address, now));
}

void LoginThrottle::Count(Table& table, std::string_view key, const ThrottlePolicy& policy, Clock::time_point now) {
  auto found = table.find(key);
  if (found == table.end()) {
    if (table.size() >= maxRecords_) {
      // Full (many serials or addresses tried): forget stale records, or
      // else the one whose last failure is oldest, so the table stays
      // bounded.
      std::erase_if(table, [&](const auto& item) { return now - item.second.lastFailure > kForgetAfter; });
      if (table.size() >= maxRecords_) {
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
          return a.second.lastFailure < b.second.lastFailure;
        }));
      }
    }
    found = table.emplace(std::string(key), Record{}).first;
  }
  Record& record = found->second;
  if (now - record.lastFailure > kForgetAfter) record.failures = 0;
  record.failures += 1;
  record.lastFailure = now;
  const int over = record.failures - policy.freeFailures;
  if (over > 0) {
    // With kSerialPolicy the sixth failure locks for 1 second, the seventh for 2, the eleventh for
    // 32, and the twelfth gives 64, cut to 60. The limit of 20 keeps the shift in range however
    // many failures follow.
    const int doublings = std::min(over - 1, 20);
    const auto lock = std::min<std::chrono::seconds>(policy.firstLock * (1L << doublings), policy.maxLock);
    record.lockedUntil = now + lock;
  }
}

void LoginThrottle::Failed(std::string_view serial, std::string_view address) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  Count(serials_, serial, kSerialPolicy, now);
  if (!address.empty()) Count(addresses_, address, kAddressPolicy, now);
}

void LoginThrottle::Succeeded(std::string_view serial) {
  std::lock_guard lock(mutex_);
  const auto found = serials_.find(serial);
  if (found != serials_.end()) serials_.erase(found);
}

void LoginThrottle::AdvanceClockForTesting(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  skew_ += by;
}

}  // namespace jov_server
