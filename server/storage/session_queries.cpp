// Tables lists and sessions (and the old check-ins dropped with them).
#include "server/storage/sql_storage_class.h"

#include "server/common/clock.h"
#include "server/storage/failure_record.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// The lock one serial's sessions are trimmed under (with the serial as key).
constexpr std::int32_t kSessionsOfSerialLock = 1246713427;

}  // namespace

// The WHERE on the update only lets created move forward: a save in the same second, or from an
// instance whose clock is behind, changes no row and still succeeds.
bool SqlStorage::SaveList(std::string_view key, std::string_view encoded) {
  // A list saved again keeps its bytes but counts as new, so that
  // DropExpiredSessions does not take it from under the session about to
  // be made for it.
  return Statement(
      "INSERT INTO lists (key, encoded, created) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET created = excluded.created WHERE lists.created < excluded.created",
      {Value::Text(key), Value::Bytes(encoded), Value::Int(UnixSeconds())});
}

// A missing list is a failed call here, with its own error text, so the caller gets nullopt both
// for an unknown key and for a database error.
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
  // Leaves room for the session about to be inserted: with maxPerSerial 3 the two newest stay and
  // the new one makes three. With 0 or 1 nothing is kept, so the new session replaces all the
  // serial's others; the test also keeps 0 from wrapping around in the unsigned subtraction.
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

// Finds a live session and moves its last use up to now. An unknown or expired session gives
// nullopt with *failed false, a database error gives nullopt with *failed true; failed may be null
// if the caller does not need to tell them apart.
std::optional<StoredSession> SqlStorage::TouchSession(std::string_view id, std::int64_t now, std::int64_t idleSeconds,
                                                      std::int64_t lifetimeSeconds, bool* failed) {
  std::optional<StoredSession> found;
  // The oldest last use that still counts: with now 1000 and idleSeconds 300 this is 700, so a
  // session last used at 700 lives and one at 699 has expired. bornSince limits the age since
  // creation in the same way, however busy the session is.
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // The back end may run this work again after a passing failure, so a result from an earlier
    // attempt must not remain.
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
    // log_refused decides whether there is a folder at all; an absent logFolder means refused,
    // which differs from a folder that is the empty string.
    if (!read->Bool(0, 4)) session.logFolder = read->Text(0, 3);  // "" when NULL
    session.created = read->Int(0, 5);
    session.lastUse = read->Int(0, 6);
    if (session.lastUse < idleSince || session.created < bornSince) {
      // Deleted only while still expired: another instance may have used
      // it since with a clock a little ahead.
      return conn.Run("DELETE FROM sessions WHERE id = ?1 AND (last_use < ?2 OR created < ?3)",
                      {Value::Text(id), Value::Int(idleSince), Value::Int(bornSince)});
    }
    // Skips the write when the session was already used this second. The same condition in the
    // UPDATE keeps a later time, stored by another instance since the read, from being set back.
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
  if (failed != nullptr) *failed = !ok;
  if (!ok) return std::nullopt;
  return found;
}

// Writes both columns together, as CreateSession does, so that log_refused is true exactly when no
// folder is given. An id without a session changes no row and still returns true.
bool SqlStorage::SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) {
  return Statement("UPDATE sessions SET log_folder = ?2, log_refused = ?3 WHERE id = ?1",
                   {Value::Text(id), Value::TextOrNull(folder), Value::Bool(!folder)});
}

// Ending a session that is already gone also succeeds; false means that the database failed.
bool SqlStorage::EndSession(std::string_view id) {
  return Statement("DELETE FROM sessions WHERE id = ?1", {Value::Text(id)});
}

// Returns how many sessions are left, not how many were dropped. The deletes and the count share
// one transaction, so a failure in any of them undoes the rest.
std::optional<std::uint64_t> SqlStorage::DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                             std::int64_t lifetimeSeconds) {
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  std::int64_t left = 0;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // Sessions go first because a list may only go once no session refers to it; in the other
    // order, lists of sessions expiring now would stay until the next run. The age limit on lists
    // spares one just saved whose session has not been made yet.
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

// Counts the rows as they are, including expired sessions that neither TouchSession nor
// DropExpiredSessions has deleted yet.
std::optional<std::uint64_t> SqlStorage::SessionCount() {
  const auto count = Integer("SELECT count(*) FROM sessions");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

}  // namespace jov_server
