// Tables login_failures and known_logins: the throttle's counts, and
// where each serial logged in from.
#include "server/storage/sql_storage_class.h"

#include "server/storage/failure_record.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

// 0 when the key has no record or no lock. The time returned may already have passed, so the
// caller must compare it with its own clock; none means the read failed, which is not the same as
// unlocked.
std::optional<std::int64_t> SqlStorage::LockedUntilMs(ThrottleKind kind, std::string_view key) {
  std::int64_t lockedUntil = 0;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT locked_until_ms FROM login_failures WHERE kind = ?1 AND key = ?2",
                                {Value::Int(static_cast<int>(kind)), Value::Text(key)});
    if (!rows) return false;
    lockedUntil = rows->Empty() ? 0 : rows->Int(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return lockedUntil;
}

// Reads the record, lets NextFailure work out the next one and writes it back, all in one
// transaction, so no failure is lost between the read and the write. Returns the lock's end, 0 for
// no lock.
std::optional<std::int64_t> SqlStorage::CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                                     const ThrottlePolicyMs& policy) {
  FailureRecord next;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // The upsert makes the row if need be and locks it until the commit:
    // instances counting the same key at once take turns.
    const auto before = conn.Exec(
        "INSERT INTO login_failures AS f (kind, key, failures, locked_until_ms, last_failure_ms) "
        "VALUES (?1, ?2, 0, 0, 0) ON CONFLICT (kind, key) DO UPDATE SET failures = f.failures "
        "RETURNING failures, locked_until_ms, last_failure_ms",
        {Value::Int(static_cast<int>(kind)), Value::Text(key)});
    if (!before) return false;
    // The upsert's update changes no value but is needed: with DO NOTHING, RETURNING would give no
    // row for a key that already exists.
    if (before->Count() != 1) return conn.Fail("no answer");
    const FailureRecord record{before->Int(0, 0), before->Int(0, 1), before->Int(0, 2)};
    // A new row (all zero) counts as no record at all.
    const bool fresh = record.failures == 0 && record.lockedUntilMs == 0 && record.lastFailureMs == 0;
    next = NextFailure(fresh ? std::nullopt : std::optional(record), nowMs, policy);
    return conn.Run(
        "UPDATE login_failures SET failures = ?3, locked_until_ms = ?4, last_failure_ms = ?5 "
        "WHERE kind = ?1 AND key = ?2",
        {Value::Int(static_cast<int>(kind)), Value::Text(key), Value::Int(next.failures),
         Value::Int(next.lockedUntilMs), Value::Int(next.lastFailureMs)});
  });
  if (!ok) return std::nullopt;
  return next.lockedUntilMs;
}

// The lock goes with the count: LockedUntilMs then gives 0, and the next failure is counted as the
// first.
bool SqlStorage::ClearFailures(ThrottleKind kind, std::string_view key) {
  return Statement("DELETE FROM login_failures WHERE kind = ?1 AND key = ?2",
                   {Value::Int(static_cast<int>(kind)), Value::Text(key)});
}

// Both conditions are needed, as deleting a row also lifts its lock. With beforeMs 1000, a key
// that last failed at 400 but is locked until 1500 stays.
bool SqlStorage::ForgetFailures(std::int64_t beforeMs) {
  return Statement("DELETE FROM login_failures WHERE last_failure_ms < ?1 AND locked_until_ms <= ?1",
                   {Value::Int(beforeMs)});
}

// Keeps one row for each serial and address key, holding the time passed last.
bool SqlStorage::RememberLogin(std::string_view serial, std::string_view addressKey, std::int64_t nowMs) {
  return Statement(
      "INSERT INTO known_logins (serial, address_key, last_login_ms) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (serial, address_key) DO UPDATE SET last_login_ms = excluded.last_login_ms",
      {Value::Text(serial), Value::Text(addressKey), Value::Int(nowMs)});
}

// A login exactly at sinceMs still counts. None means the read failed, false that no such login is
// on record.
std::optional<bool> SqlStorage::LoggedInFrom(std::string_view serial, std::string_view addressKey,
                                             std::int64_t sinceMs) {
  bool known = false;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT 1 FROM known_logins WHERE serial = ?1 AND address_key = ?2 AND last_login_ms >= ?3",
        {Value::Text(serial), Value::Text(addressKey), Value::Int(sinceMs)});
    if (!rows) return false;
    known = !rows->Empty();
    return true;
  });
  if (!ok) return std::nullopt;
  return known;
}

// Strictly before, so given the same time as LoggedInFrom it deletes only rows which that no
// longer counts.
bool SqlStorage::ForgetLogins(std::int64_t beforeMs) {
  return Statement("DELETE FROM known_logins WHERE last_login_ms < ?1", {Value::Int(beforeMs)});
}

}  // namespace jov_server
