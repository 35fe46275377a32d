#include "server/storage/sql_storage.h"

#include <map>
#include <mutex>
#include <thread>

#include "server/common/clock.h"
#include "server/storage/failure_record.h"
#include "server/storage/schema.h"

namespace jov_server {

namespace {

using sql::CallMode;
using sql::Connection;
using sql::Value;

// Check-ins older than this are dropped with the expired sessions.
constexpr std::int64_t kCheckInKeepSeconds = 30 * 24 * 3600;
// The lock one serial's sessions are trimmed under (with the serial as key).
constexpr std::int32_t kSessionsOfSerialLock = 1246713427;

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

class SqlStorage final : public Storage {
 public:
  explicit SqlStorage(std::unique_ptr<sql::Database> database) : database_(std::move(database)) {}

  bool Migrate(const std::string& what, std::string& error);

  std::string_view Kind() const override { return database_->Kind(); }
  std::string LastError() const override { return errors_.Get(); }

  bool SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) override;
  std::optional<std::string> AccountHash(std::string_view serial) override;
  bool RemoveAccount(std::string_view serial) override;
  std::optional<std::uint64_t> AccountCount() override;
  bool SetSetting(std::string_view name, std::string_view value) override;
  std::optional<std::string> Setting(std::string_view name) override;
  bool SaveList(std::string_view key, std::string_view encoded) override;
  std::optional<std::string> LoadList(std::string_view key) override;
  bool CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) override;
  std::optional<StoredSession> TouchSession(std::string_view id, std::int64_t now, std::int64_t idleSeconds,
                                            std::int64_t lifetimeSeconds) override;
  bool SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) override;
  bool EndSession(std::string_view id) override;
  std::optional<std::uint64_t> DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                   std::int64_t lifetimeSeconds) override;
  std::optional<std::uint64_t> SessionCount() override;
  std::optional<std::int64_t> LockedUntilMs(ThrottleKind kind, std::string_view key) override;
  std::optional<std::int64_t> CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                           const ThrottlePolicyMs& policy) override;
  bool ClearFailures(ThrottleKind kind, std::string_view key) override;
  bool ForgetFailures(std::int64_t beforeMs) override;
  bool RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion, std::uint64_t listEntries,
                   std::uint64_t listBytes) override;
  bool RecordFileSent(std::string_view serial, std::uint64_t bytes) override;
  bool RecordUpdateEnd(std::string_view serial, std::int64_t now) override;
  bool RecordLog(const LogRecord& log) override;
  std::optional<std::vector<DeviceRecord>> Devices() override;
  std::optional<std::vector<LogRecord>> Logs(std::string_view serial) override;
  std::optional<std::vector<CheckInBucket>> CheckIns(std::int64_t since, std::int64_t bucketSeconds) override;

 private:
  // Runs one call, keeping its error for LastError.
  bool Call(CallMode mode, const std::function<bool(Connection&)>& work);
  bool Fail(const std::string& text);
  bool Statement(const char* sql, std::initializer_list<Value> params);
  // What the statement's one row holds in its first column.
  std::optional<std::int64_t> Integer(const char* sql);
  std::optional<std::string> TextOrEmpty(const char* sql, std::initializer_list<Value> params);

  std::unique_ptr<sql::Database> database_;
  ThreadErrors errors_;
};

bool SqlStorage::Call(CallMode mode, const std::function<bool(Connection&)>& work) {
  errors_.Clear();
  std::string error;
  if (database_->Run(mode, work, error)) return true;
  return Fail(error);
}

bool SqlStorage::Fail(const std::string& text) {
  errors_.Set(std::string(database_->Kind()) + ": " + text);
  return false;
}

bool SqlStorage::Statement(const char* sql, std::initializer_list<Value> params) {
  return Call(CallMode::kStatements, [&](Connection& conn) { return conn.Run(sql, params); });
}

std::optional<std::int64_t> SqlStorage::Integer(const char* sql) {
  std::int64_t value = 0;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql);
    if (!rows) return false;
    if (rows->Count() != 1) return conn.Fail("no answer");
    value = rows->Int(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return value;
}

std::optional<std::string> SqlStorage::TextOrEmpty(const char* sql, std::initializer_list<Value> params) {
  std::string text;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql, params);
    if (!rows) return false;
    text = rows->Empty() ? std::string() : rows->Text(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return text;
}

bool SqlStorage::Migrate(const std::string& what, std::string& error) {
  std::string refusal;
  const bool ok = Call(CallMode::kMigration, [&](Connection& conn) {
    refusal.clear();
    if (!conn.Run(schema::kVersionTable)) return false;
    const auto current = conn.Exec("SELECT version FROM schema_version WHERE id = 1");
    if (!current) return false;
    const std::int64_t version = current->Empty() ? 0 : current->Int(0, 0);
    if (version > schema::LatestVersion()) {
      refusal = schema::NewerVersionError(what, version);
      return conn.Fail(refusal);
    }
    for (const schema::Migration& migration : schema::Migrations()) {
      if (migration.version <= version) continue;
      if (!conn.RunScript(migration.ScriptFor(database_->Kind()))) {
        return conn.Fail("migration " + std::to_string(migration.version) + ": " + conn.Error());
      }
      if (!conn.Run("INSERT INTO schema_version (id, version) VALUES (1, ?1) "
                    "ON CONFLICT (id) DO UPDATE SET version = excluded.version",
                    {Value::Int(migration.version)})) {
        return false;
      }
    }
    return true;
  });
  if (!ok) error = refusal.empty() ? what + ": " + LastError() : refusal;
  return ok;
}

bool SqlStorage::SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) {
  const std::int64_t now = UnixSeconds();
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    for (const auto& [serial, hash] : serialHashes) {
      if (!conn.Run("INSERT INTO accounts (serial, hash, updated) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (serial) DO UPDATE SET hash = excluded.hash, updated = excluded.updated",
                    {Value::Text(serial), Value::Text(hash), Value::Int(now)})) {
        return false;
      }
    }
    return true;
  });
}

std::optional<std::string> SqlStorage::AccountHash(std::string_view serial) {
  return TextOrEmpty("SELECT hash FROM accounts WHERE serial = ?1", {Value::Text(serial)});
}

bool SqlStorage::RemoveAccount(std::string_view serial) {
  return Statement("DELETE FROM accounts WHERE serial = ?1", {Value::Text(serial)});
}

std::optional<std::uint64_t> SqlStorage::AccountCount() {
  const auto count = Integer("SELECT count(*) FROM accounts");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

bool SqlStorage::SetSetting(std::string_view name, std::string_view value) {
  return Statement(
      "INSERT INTO settings (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {Value::Text(name), Value::Text(value)});
}

std::optional<std::string> SqlStorage::Setting(std::string_view name) {
  return TextOrEmpty("SELECT value FROM settings WHERE name = ?1", {Value::Text(name)});
}

bool SqlStorage::SaveList(std::string_view key, std::string_view encoded) {
  // A list saved again keeps its bytes but counts as new, so that
  // DropExpiredSessions does not take it from under the session about to
  // be made for it.
  return Statement(
      "INSERT INTO lists (key, encoded, created) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET created = excluded.created WHERE lists.created < excluded.created",
      {Value::Text(key), Value::Bytes(encoded), Value::Int(UnixSeconds())});
}

std::optional<std::string> SqlStorage::LoadList(std::string_view key) {
  std::string encoded;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT encoded FROM lists WHERE key = ?1", {Value::Text(key)});
    if (!rows) return false;
    if (rows->Empty()) return conn.Fail("no list under this key");
    encoded = rows->Text(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return encoded;
}

bool SqlStorage::CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) {
  const std::int64_t keep = maxPerSerial > 0 ? static_cast<std::int64_t>(maxPerSerial - 1) : 0;
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    // One serial's sessions are trimmed by one instance at a time, or two
    // logins at once could both leave maxPerSerial - 1 and add one. Of
    // sessions made in the same second, the one made last is the newest.
    return conn.LockUntilCommit(kSessionsOfSerialLock, session.serial) &&
           conn.Run("DELETE FROM sessions WHERE serial = ?1 AND id NOT IN (SELECT id FROM sessions WHERE serial = ?1 "
                    "ORDER BY created DESC, {insertion_order} DESC LIMIT ?2)",
                    {Value::Text(session.serial), Value::Int(keep)}) &&
           conn.Run("INSERT INTO sessions (id, serial, account_stamp, list_key, log_folder, log_refused, created, "
                    "last_use) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    {Value::Text(id), Value::Text(session.serial), Value::Text(session.accountStamp),
                     Value::Text(session.listKey), Value::TextOrNull(session.logFolder),
                     Value::Bool(!session.logFolder), Value::Int(session.created), Value::Int(session.lastUse)});
  });
}

std::optional<StoredSession> SqlStorage::TouchSession(std::string_view id, std::int64_t now, std::int64_t idleSeconds,
                                                      std::int64_t lifetimeSeconds) {
  std::optional<StoredSession> found;
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    found.reset();
    const auto read = conn.Exec(
        "SELECT serial, account_stamp, list_key, log_folder, log_refused, created, last_use "
        "FROM sessions WHERE id = ?1",
        {Value::Text(id)});
    if (!read) return false;
    if (read->Empty()) return true;
    StoredSession session;
    session.serial = read->Text(0, 0);
    session.accountStamp = read->Text(0, 1);
    session.listKey = read->Text(0, 2);
    if (!read->Bool(0, 4)) session.logFolder = read->Text(0, 3);  // "" when NULL
    session.created = read->Int(0, 5);
    session.lastUse = read->Int(0, 6);
    if (session.lastUse < idleSince || session.created < bornSince) {
      // Deleted only while still expired: another instance may have used
      // it since with a clock a little ahead.
      return conn.Run("DELETE FROM sessions WHERE id = ?1 AND (last_use < ?2 OR created < ?3)",
                      {Value::Text(id), Value::Int(idleSince), Value::Int(bornSince)});
    }
    if (session.lastUse < now) {
      if (!conn.Run("UPDATE sessions SET last_use = ?2 WHERE id = ?1 AND last_use < ?2",
                    {Value::Text(id), Value::Int(now)})) {
        return false;
      }
      session.lastUse = now;
    }
    found = std::move(session);
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

bool SqlStorage::SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) {
  return Statement("UPDATE sessions SET log_folder = ?2, log_refused = ?3 WHERE id = ?1",
                   {Value::Text(id), Value::TextOrNull(folder), Value::Bool(!folder)});
}

bool SqlStorage::EndSession(std::string_view id) {
  return Statement("DELETE FROM sessions WHERE id = ?1", {Value::Text(id)});
}

std::optional<std::uint64_t> SqlStorage::DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                             std::int64_t lifetimeSeconds) {
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  std::int64_t left = 0;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    if (!conn.Run("DELETE FROM sessions WHERE last_use < ?1 OR created < ?2",
                  {Value::Int(idleSince), Value::Int(bornSince)}) ||
        !conn.Run("DELETE FROM lists WHERE created < ?1 "
                  "AND NOT EXISTS (SELECT 1 FROM sessions WHERE sessions.list_key = lists.key)",
                  {Value::Int(idleSince)}) ||
        !conn.Run("DELETE FROM check_ins WHERE at < ?1", {Value::Int(SaturatingSub(now, kCheckInKeepSeconds))})) {
      return false;
    }
    const auto count = conn.Exec("SELECT count(*) FROM sessions");
    if (!count) return false;
    left = count->Int(0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

std::optional<std::uint64_t> SqlStorage::SessionCount() {
  const auto count = Integer("SELECT count(*) FROM sessions");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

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

bool SqlStorage::ClearFailures(ThrottleKind kind, std::string_view key) {
  return Statement("DELETE FROM login_failures WHERE kind = ?1 AND key = ?2",
                   {Value::Int(static_cast<int>(kind)), Value::Text(key)});
}

bool SqlStorage::ForgetFailures(std::int64_t beforeMs) {
  return Statement("DELETE FROM login_failures WHERE last_failure_ms < ?1 AND locked_until_ms <= ?1",
                   {Value::Int(beforeMs)});
}

bool SqlStorage::RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion,
                             std::uint64_t listEntries, std::uint64_t listBytes) {
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    // A device first seen through a log (first_check 0) gets its first check now.
    return conn.Run(
               "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
               "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
               "VALUES (?1, ?2, ?2, ?3, ?4, ?5, 0, 0, FALSE, 0, 0, 0, 0) ON CONFLICT (serial) DO UPDATE SET "
               "first_check = CASE WHEN devices.first_check = 0 THEN excluded.first_check "
               "ELSE devices.first_check END, "
               "last_check = excluded.last_check, client_version = excluded.client_version, "
               "list_entries = excluded.list_entries, list_bytes = excluded.list_bytes, files_sent = 0, "
               "bytes_sent = 0, update_ended = FALSE, update_ended_at = 0",
               {Value::Text(serial), Value::Int(now), Value::Text(clientVersion),
                Value::Int(static_cast<std::int64_t>(listEntries)), Value::Int(static_cast<std::int64_t>(listBytes))}) &&
           conn.Run("INSERT INTO check_ins (serial, at, client_version) VALUES (?1, ?2, ?3)",
                    {Value::Text(serial), Value::Int(now), Value::Text(clientVersion)});
  });
}

bool SqlStorage::RecordFileSent(std::string_view serial, std::uint64_t bytes) {
  return Statement("UPDATE devices SET files_sent = files_sent + 1, bytes_sent = bytes_sent + ?2 WHERE serial = ?1",
                   {Value::Text(serial), Value::Int(static_cast<std::int64_t>(bytes))});
}

bool SqlStorage::RecordUpdateEnd(std::string_view serial, std::int64_t now) {
  return Statement("UPDATE devices SET update_ended = TRUE, update_ended_at = ?2 WHERE serial = ?1",
                   {Value::Text(serial), Value::Int(now)});
}

bool SqlStorage::RecordLog(const LogRecord& log) {
  const auto size = static_cast<std::int64_t>(log.size);
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto indexed = conn.Exec(
        "INSERT INTO logs (serial, path, size, received) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (serial, path) DO NOTHING",
        {Value::Text(log.serial), Value::Text(log.path), Value::Int(size), Value::Int(log.received)});
    if (!indexed) return false;
    if (indexed->Changed() == 0) return true;  // indexed and counted already
    return conn.Run(
        "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
        "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
        "VALUES (?1, 0, 0, '', 0, 0, 0, 0, FALSE, 0, 1, ?2, ?3) ON CONFLICT (serial) DO UPDATE SET "
        "logs_received = devices.logs_received + 1, log_bytes = devices.log_bytes + excluded.log_bytes, "
        "last_log = CASE WHEN devices.last_log > excluded.last_log THEN devices.last_log ELSE excluded.last_log END",
        {Value::Text(log.serial), Value::Int(size), Value::Int(log.received)});
  });
}

std::optional<std::vector<DeviceRecord>> SqlStorage::Devices() {
  std::vector<DeviceRecord> devices;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent, bytes_sent, "
        "update_ended, update_ended_at, logs_received, log_bytes, last_log FROM devices ORDER BY serial");
    if (!rows) return false;
    devices.assign(rows->Count(), DeviceRecord());
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      DeviceRecord& device = devices[row];
      device.serial = rows->Text(row, 0);
      device.firstCheck = rows->Int(row, 1);
      device.lastCheck = rows->Int(row, 2);
      device.clientVersion = rows->Text(row, 3);
      device.listEntries = static_cast<std::uint64_t>(rows->Int(row, 4));
      device.listBytes = static_cast<std::uint64_t>(rows->Int(row, 5));
      device.filesSent = static_cast<std::uint64_t>(rows->Int(row, 6));
      device.bytesSent = static_cast<std::uint64_t>(rows->Int(row, 7));
      device.updateEnded = rows->Bool(row, 8);
      device.updateEndedAt = rows->Int(row, 9);
      device.logsReceived = static_cast<std::uint64_t>(rows->Int(row, 10));
      device.logBytes = static_cast<std::uint64_t>(rows->Int(row, 11));
      device.lastLog = rows->Int(row, 12);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return devices;
}

std::optional<std::vector<LogRecord>> SqlStorage::Logs(std::string_view serial) {
  std::vector<LogRecord> logs;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows =
        conn.Exec("SELECT path, size, received FROM logs WHERE serial = ?1 ORDER BY received, path", {Value::Text(serial)});
    if (!rows) return false;
    logs.clear();
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      logs.push_back({std::string(serial), rows->Text(row, 0), static_cast<std::uint64_t>(rows->Int(row, 1)),
                      rows->Int(row, 2)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return logs;
}

std::optional<std::vector<CheckInBucket>> SqlStorage::CheckIns(std::int64_t since, std::int64_t bucketSeconds) {
  errors_.Clear();
  if (bucketSeconds <= 0) return Fail("the bucket width must be positive"), std::nullopt;
  std::vector<CheckInBucket> buckets;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows =
        conn.Exec("SELECT (at / ?2) * ?2 AS start, count(*) FROM check_ins WHERE at >= ?1 GROUP BY 1 ORDER BY 1",
                  {Value::Int(since), Value::Int(bucketSeconds)});
    if (!rows) return false;
    buckets.clear();
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      buckets.push_back({rows->Int(row, 0), static_cast<std::uint64_t>(rows->Int(row, 1))});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return buckets;
}

}  // namespace

std::unique_ptr<Storage> OpenSqlStorage(std::unique_ptr<sql::Database> database, const std::string& what,
                                        std::string& error) {
  auto storage = std::make_unique<SqlStorage>(std::move(database));
  if (!storage->Migrate(what, error)) return nullptr;
  return storage;
}

}  // namespace jov_server
