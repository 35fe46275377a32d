/*
 * Keeps the server's accounts, settings, lists, sessions, login failures, device figures, logs and
 * check-ins in one SQLite file. OpenSqliteStorage makes or inspects the file, opens it and gives
 * the connection to SqliteStorage, whose Setup applies the settings and runs the missing
 * migrations before a caller gets the object. After that a public method takes the connection
 * through Call, gets a cached statement from Prepare, binds and steps it through Statement, and
 * puts work that must hold together into Transaction. One mutex guards the connection and the
 * statement cache, and failures are left for LastError through Fail.
 */
#include "server/storage/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "server/storage/schema.h"
#include "server/storage/storage_internal.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;
using namespace storage_internal;

// Another server process on the machine may hold the write lock for a
// moment; wait rather than fail a request.
constexpr int kBusyTimeoutMs = 5000;

constexpr char kSqliteMagic[16] = "SQLite format 3";  // and its NUL: 16 bytes

// A cached prepared statement for the length of one use: bound from the
// first parameter on, reset when it goes.
class Statement {
 public:
  // Null stands for a statement that could not be prepared, so callers test the object before they
  // bind or step it. The pointer is borrowed: the cache in SqliteStorage finalizes it.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // The reset ends whatever read the statement still holds open, and clearing the bindings keeps
  // this use's values out of the next one.
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  // Two objects over one sqlite3_stmt would reset it under each other. Prepare can still return
  // one by value, because the object is built in the caller's place.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  // An empty view may have no data pointer, which SQLite would bind as NULL.
  Statement& Text(std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live for this call. Each
    // bind takes the next number, so the calls must follow ?1, ?2, ?3, and a number that the SQL
    // uses twice is bound once.
    return Bound(sqlite3_bind_text64(stmt_, ++index_, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Statement& Blob(std::string_view value) {
    return Bound(
        sqlite3_bind_blob64(stmt_, ++index_, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT));
  }
  Statement& Int(std::int64_t value) { return Bound(sqlite3_bind_int64(stmt_, ++index_, value)); }
  Statement& Null() { return Bound(sqlite3_bind_null(stmt_, ++index_)); }

  // The next row: false at the end and on an error (then Failed()).
  bool Row() {
    // A failed bind stops the statement from being stepped at all, which is why a chain of binds
    // needs no check between its links.
    if (failed_) return false;
    const int result = sqlite3_step(stmt_);
    if (result == SQLITE_ROW) return true;
    // SQLITE_DONE is the plain end. Row must not be called again after it, since another
    // sqlite3_step would start the statement over.
    failed_ = result != SQLITE_DONE;
    return false;
  }
  // Runs a statement to its end; false on an error.
  bool Run() {
    while (Row()) {
    }
    return !failed_;
  }
  bool Failed() const { return failed_; }

  // Columns count from 0 while parameters count from 1, and they may be read only after a Row that
  // returned true.
  std::int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // NULL and the empty text both come back as an empty string; a caller that must tell them apart
  // asks ColumnIsNull.
  std::string ColumnText(int column) {
    const auto* text = sqlite3_column_text(stmt_, column);
    // Asked after sqlite3_column_text, which may convert the value and so change its length.
    // Taking the length from here also keeps any NUL byte inside the text.
    const int size = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
  }
  std::string ColumnBlob(int column) {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
  }

 private:
  // The failure sticks: a later bind that succeeds does not clear it, so Row and Run still report
  // it at the end of the chain.
  Statement& Bound(int result) {
    if (result != SQLITE_OK) failed_ = true;
    return *this;
  }

  sqlite3_stmt* stmt_;
  int index_ = 0;
  bool failed_ = false;
};

// Storage over one connection that all threads of the process share. The public methods lock and
// the private helpers do not, so a helper may be called from within a call, but a public method
// must not call another: the mutex is not recursive and the thread would wait for itself.
class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(sqlite3* db) : db_(db) {}
  // The statements go first, because sqlite3_close refuses to close a connection that still has
  // prepared ones.
  ~SqliteStorage() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // Settings and schema; false with `error` set.
  bool Setup(const std::string& what, std::string& error);

  std::string_view Kind() const override { return "sqlite"; }
  // Does not take mutex_, so a thread can read its error while another thread is inside a call.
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
  // Holds the connection for one call and starts it without an error.
  class Call {
   public:
    // Each method declares its Call first, so that it is destroyed last: the statements made after
    // it are reset while the lock is still held. Clearing the error here means that an empty
    // LastError after a call tells of an ordinary outcome, not a failure, as TouchSession needs.
    explicit Call(SqliteStorage& storage) : lock_(storage.mutex_) { storage.errors_.Clear(); }

   private:
    std::lock_guard<std::mutex> lock_;
  };

  // `sql` must be a string literal or otherwise keep its address and text for the life of the
  // storage. The cache compares addresses, so a buffer filled with other SQL would get the
  // statement of its earlier text. The same words at two addresses merely take two entries.
  Statement Prepare(const char* sql);
  // Records the connection's error for LastError; false.
  bool Fail();
  bool Fail(std::string text);
  bool Exec(const char* sql);
  // Runs `work` in a write transaction taken at once (BEGIN IMMEDIATE), so
  // what it reads cannot change before it writes.
  template <class Work>
  bool Transaction(Work&& work);
  // One statement that yields a single integer.
  std::optional<std::int64_t> Count(const char* sql);
  bool Migrate(const std::string& what, std::string& error);

  // Owned, and opened without SQLite's own mutex, so each use of it needs mutex_, except while the
  // storage is being set up or destroyed.
  sqlite3* db_;
  std::mutex mutex_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // by the address of their literal text
  ThreadErrors errors_;
};

Statement SqliteStorage::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      // Nothing is cached on failure, so the next call tries to prepare the text again. The caller
      // has to call Fail, as the error is still only in the connection.
      return Statement(nullptr);
    }
    found = statements_.emplace(sql, stmt).first;
  }
  return Statement(found->second);
}

// sqlite3_errmsg tells of the latest call on the connection, so this has to come right after the
// failure, before anything else uses the connection.
bool SqliteStorage::Fail() { return Fail(sqlite3_errmsg(db_)); }

bool SqliteStorage::Fail(std::string text) {
  errors_.Set("sqlite: " + std::move(text));
  return false;
}

bool SqliteStorage::Exec(const char* sql) {
  // Prepares only the first statement of `sql`; a script of several has to go through
  // sqlite3_exec, as the migrations do.
  Statement statement = Prepare(sql);
  if (!statement || !statement.Run()) return Fail();
  return true;
}

template <class Work>
bool SqliteStorage::Transaction(Work&& work) {
  // When this fails, for example because another process kept the write lock past the busy
  // timeout, no transaction is open and there is nothing to roll back.
  if (!Exec("BEGIN IMMEDIATE")) return false;
  // `work` returns false to undo everything and is expected to have called Fail by then. Its
  // statements are gone, and so reset, before COMMIT runs. A COMMIT that fails falls through to
  // the rollback as well.
  if (work() && Exec("COMMIT")) return true;
  // The error is recorded already; the rollback must not replace it.
  if (sqlite3_get_autocommit(db_) == 0) {
    // Run directly rather than through Exec, whose Fail would overwrite the first error. The check
    // above skips it when SQLite has already ended the transaction by itself, as it does on some
    // errors.
    Statement rollback = Prepare("ROLLBACK");
    if (rollback) rollback.Run();
  }
  return false;
}

std::optional<std::int64_t> SqliteStorage::Count(const char* sql) {
  Statement statement = Prepare(sql);
  // No row counts as a failure too, so this suits queries that always give one, such as count(*).
  // The error is recorded here, and callers only pass the empty result on.
  if (!statement || !statement.Row()) {
    Fail();
    return std::nullopt;
  }
  return statement.ColumnInt(0);
}

bool SqliteStorage::Setup(const std::string& what, std::string& error) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Before anything is written to it: another program's database stays as
  // it is.
  const auto known = Count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  const auto others = Count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'schema_version'");
  if (!known || !others) {
    error = what + ": " + LastError();
    return false;
  }
  // A new file has no tables and gives 0 and 0, which passes. A file with three tables but no
  // schema_version gives 0 and 3 and is refused. Once schema_version exists, the other tables do
  // not matter.
  if (*known == 0 && *others > 0) {
    error = what + " is an SQLite database of another program, not of jov-update-server";
    return false;
  }
  {
    Statement wal = Prepare("PRAGMA journal_mode = WAL");
    if (!wal || !wal.Row()) {
      // Row does not record its error for LastError as Exec and Count do, so the text comes
      // straight from the connection.
      error = what + ": " + sqlite3_errmsg(db_);
      return false;
    }
    // WAL lets the readers of other processes go on while one writes; a
    // file system without shared memory cannot have it.
    if (wal.ColumnText(0) != "wal") {
      error = what + ": the file cannot use a write-ahead log (" + wal.ColumnText(0) + " journal)";
      return false;
    }
  }
  // With a write-ahead log, NORMAL may lose the latest commits in a power cut but does not corrupt
  // the file. Both settings belong to the connection, not the file, and have to be made at every
  // opening.
  if (!Exec("PRAGMA synchronous = NORMAL") || !Exec("PRAGMA foreign_keys = ON")) {
    error = what + ": " + LastError();
    return false;
  }
  return Migrate(what, error);
}

// Brings the schema up to date in a single write transaction, so a failure in the last migration
// also undoes those before it. Of two processes starting together, the second waits at BEGIN
// IMMEDIATE, then reads the version the first one left and finds nothing to do.
bool SqliteStorage::Migrate(const std::string& what, std::string& error) {
  std::string refusal;
  const bool ok = Transaction([&] {
    if (!Exec(schema::kVersionTable)) return false;
    std::int64_t version = 0;
    {
      Statement current = Prepare("SELECT version FROM schema_version WHERE id = 1");
      if (!current) return Fail();
      // No row means a database that has had no migration yet; version stays 0. The block resets
      // the read before the tables are changed.
      if (current.Row()) version = current.ColumnInt(0);
      if (current.Failed()) return Fail();
    }
    if (version > schema::LatestVersion()) {
      // Kept apart from LastError, since this is a refusal and not an SQLite error; the end of the
      // method prefers it when it is set.
      refusal = schema::NewerVersionError(what, version);
      return false;
    }
    for (const schema::Migration& migration : schema::Migrations()) {
      // With version 3 stored and migrations up to 5, numbers 1 to 3 are skipped and 4 and 5 run.
      // The stored number ends as that of the last one run, so the list has to be in ascending
      // order.
      if (migration.version <= version) continue;
      char* message = nullptr;
      // sqlite3_exec runs every statement of a script, where Prepare would take only the first.
      if (sqlite3_exec(db_, migration.sqlite, nullptr, nullptr, &message) != SQLITE_OK) {
        Fail("migration " + std::to_string(migration.version) + ": " + (message ? message : "failed"));
        // The message is SQLite's memory and is freed only after Fail has been given a copy.
        sqlite3_free(message);
        return false;
      }
      Statement set = Prepare(
          "INSERT INTO schema_version (id, version) VALUES (1, ?1) "
          "ON CONFLICT (id) DO UPDATE SET version = excluded.version");
      if (!set || !set.Int(migration.version).Run()) return Fail();
    }
    return true;
  });
  if (!ok) error = refusal.empty() ? what + ": " + LastError() : refusal;
  return ok;
}

// Adds or replaces the given accounts in one transaction, so either all of them are stored or
// none. Accounts that are not in the list stay as they are, and of two entries for one serial the
// later wins. An empty list succeeds and changes nothing.
bool SqliteStorage::SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) {
  Call call(*this);
  const std::int64_t now = UnixNow();
  return Transaction([&] {
    for (const auto& [serial, hash] : serialHashes) {
      Statement statement = Prepare(
          "INSERT INTO accounts (serial, hash, updated) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (serial) DO UPDATE SET hash = excluded.hash, updated = excluded.updated");
      if (!statement || !statement.Text(serial).Text(hash).Int(now).Run()) return Fail();
    }
    return true;
  });
}

// Three outcomes: the hash, an empty string for a serial without an account, and nullopt when the
// database failed. Callers must not take the last for a missing account.
std::optional<std::string> SqliteStorage::AccountHash(std::string_view serial) {
  Call call(*this);
  Statement statement = Prepare("SELECT hash FROM accounts WHERE serial = ?1");
  if (!statement) return Fail(), std::nullopt;
  if (statement.Text(serial).Row()) return statement.ColumnText(0);
  if (statement.Failed()) return Fail(), std::nullopt;
  return std::string();
}

// Removing a serial that has no account succeeds as well, since the DELETE then simply matches
// nothing.
bool SqliteStorage::RemoveAccount(std::string_view serial) {
  Call call(*this);
  Statement statement = Prepare("DELETE FROM accounts WHERE serial = ?1");
  if (!statement || !statement.Text(serial).Run()) return Fail();
  return true;
}

std::optional<std::uint64_t> SqliteStorage::AccountCount() {
  Call call(*this);
  const auto count = Count("SELECT count(*) FROM accounts");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

bool SqliteStorage::SetSetting(std::string_view name, std::string_view value) {
  Call call(*this);
  Statement statement = Prepare(
      "INSERT INTO settings (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value");
  if (!statement || !statement.Text(name).Text(value).Run()) return Fail();
  return true;
}

// Answers as AccountHash does: a setting that was never stored reads as an empty string, the same
// as one stored empty, and nullopt means failure.
std::optional<std::string> SqliteStorage::Setting(std::string_view name) {
  Call call(*this);
  Statement statement = Prepare("SELECT value FROM settings WHERE name = ?1");
  if (!statement) return Fail(), std::nullopt;
  if (statement.Text(name).Row()) return statement.ColumnText(0);
  if (statement.Failed()) return Fail(), std::nullopt;
  return std::string();
}

// The later time stands: a list stored at 500 and saved again at 480, by a process whose clock is
// behind, keeps 500.
bool SqliteStorage::SaveList(std::string_view key, std::string_view encoded) {
  Call call(*this);
  // A list saved again keeps its bytes but counts as new, so that
  // DropExpiredSessions does not take it from under the session about to
  // be made for it.
  Statement statement = Prepare(
      "INSERT INTO lists (key, encoded, created) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET created = max(created, excluded.created)");
  if (!statement || !statement.Text(key).Blob(encoded).Int(UnixNow()).Run()) return Fail();
  return true;
}

std::optional<std::string> SqliteStorage::LoadList(std::string_view key) {
  Call call(*this);
  Statement statement = Prepare("SELECT encoded FROM lists WHERE key = ?1");
  if (!statement) return Fail(), std::nullopt;
  if (statement.Text(key).Row()) return statement.ColumnBlob(0);
  if (statement.Failed()) return Fail(), std::nullopt;
  // Unlike a missing setting, a missing list is an error. SQLite reports none here, so the text is
  // given by hand.
  Fail("no list under this key");
  return std::nullopt;
}

bool SqliteStorage::CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) {
  Call call(*this);
  // One place is left for the new session. With a limit of 3, keep is 2: the two newest stay,
  // older ones go, and the insert makes three. A limit of 0 also gives 0, so the serial is left
  // with just the new session.
  const std::int64_t keep = maxPerSerial > 0 ? static_cast<std::int64_t>(maxPerSerial - 1) : 0;
  return Transaction([&] {
    // SQLite takes OFFSET only together with LIMIT, and LIMIT -1 means no limit: everything after
    // the first ?2 rows is deleted. Trimming and inserting share a transaction, so a failed insert
    // does not cost the serial its older sessions.
    Statement trim = Prepare(
        "DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE serial = ?1 "
        "ORDER BY created DESC, rowid DESC LIMIT -1 OFFSET ?2)");  // rowid: made later in the same second
    if (!trim || !trim.Text(session.serial).Int(keep).Run()) return Fail();
    Statement insert = Prepare(
        "INSERT INTO sessions (id, serial, account_stamp, list_key, log_folder, log_refused, created, last_use) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return Fail();
    insert.Text(id).Text(session.serial).Text(session.accountStamp).Text(session.listKey);
    // No folder is stored as NULL with log_refused 1, while an empty folder name is stored as text
    // with log_refused 0. TouchSession relies on the flag to tell the two apart.
    if (session.logFolder) {
      insert.Text(*session.logFolder).Int(0);
    } else {
      insert.Null().Int(1);
    }
    if (!insert.Int(session.created).Int(session.lastUse).Run()) return Fail();
    return true;
  });
}

// Returns the session and moves its last use forward, or nullopt when it is unknown, expired or
// could not be read. Only in the last case, or when deleting an expired one fails, is LastError
// set.
std::optional<StoredSession> SqliteStorage::TouchSession(std::string_view id, std::int64_t now,
                                                         std::int64_t idleSeconds, std::int64_t lifetimeSeconds) {
  Call call(*this);
  StoredSession session;
  {
    // The block matters: one Row leaves the SELECT unfinished and its read snapshot open. Were it
    // still open at the DELETE or UPDATE below, and another process had written meanwhile, SQLite
    // would refuse the write at once with a busy error instead of waiting.
    Statement read = Prepare(
        "SELECT serial, account_stamp, list_key, log_folder, log_refused, created, last_use "
        "FROM sessions WHERE id = ?1");
    if (!read) return Fail(), std::nullopt;
    if (!read.Text(id).Row()) {
      if (read.Failed()) Fail();
      return std::nullopt;
    }
    session.serial = read.ColumnText(0);
    session.accountStamp = read.ColumnText(1);
    session.listKey = read.ColumnText(2);
    if (read.ColumnInt(4) == 0) session.logFolder = read.ColumnIsNull(3) ? std::string() : read.ColumnText(3);
    session.created = read.ColumnInt(5);
    session.lastUse = read.ColumnInt(6);
  }
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  // Both limits are strict: a session last used exactly at idleSince, or created exactly at
  // bornSince, is still alive. DropExpiredSessions uses the same comparisons, so the two agree on
  // what has expired.
  if (session.lastUse < idleSince || session.created < bornSince) {
    // Deleted only while still expired: another process may have used it
    // since with a clock a little ahead.
    Statement drop = Prepare("DELETE FROM sessions WHERE id = ?1 AND (last_use < ?2 OR created < ?3)");
    if (!drop || !drop.Text(id).Int(idleSince).Int(bornSince).Run()) Fail();
    return std::nullopt;
  }
  // Further uses within the same second write nothing, and a clock that is behind never moves
  // last_use back. The condition is repeated in the SQL because another process may have stored a
  // later time since the read.
  if (session.lastUse < now) {
    Statement touch = Prepare("UPDATE sessions SET last_use = ?2 WHERE id = ?1 AND last_use < ?2");
    if (!touch || !touch.Text(id).Int(now).Run()) return Fail(), std::nullopt;
    session.lastUse = now;
  }
  return session;
}

// Stores the folder in the same two columns and the same way as CreateSession. An id that matches
// no session changes nothing and still returns true.
bool SqliteStorage::SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) {
  Call call(*this);
  Statement statement = Prepare("UPDATE sessions SET log_folder = ?2, log_refused = ?3 WHERE id = ?1");
  if (!statement) return Fail();
  statement.Text(id);
  if (folder) {
    statement.Text(*folder).Int(0);
  } else {
    statement.Null().Int(1);
  }
  if (!statement.Run()) return Fail();
  return true;
}

bool SqliteStorage::EndSession(std::string_view id) {
  Call call(*this);
  Statement statement = Prepare("DELETE FROM sessions WHERE id = ?1");
  if (!statement || !statement.Text(id).Run()) return Fail();
  return true;
}

// Returns how many sessions remain, not how many were dropped.
std::optional<std::uint64_t> SqliteStorage::DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                                std::int64_t lifetimeSeconds) {
  Call call(*this);
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  std::int64_t left = 0;
  const bool ok = Transaction([&] {
    Statement sessions = Prepare("DELETE FROM sessions WHERE last_use < ?1 OR created < ?2");
    if (!sessions || !sessions.Int(idleSince).Int(bornSince).Run()) return Fail();
    // Runs after the sessions are deleted, so that lists only they used are now free to go. The
    // age condition spares a list that was just saved and whose session has not been created yet.
    Statement lists = Prepare(
        "DELETE FROM lists WHERE created < ?1 AND NOT EXISTS (SELECT 1 FROM sessions WHERE list_key = lists.key)");
    if (!lists || !lists.Int(idleSince).Run()) return Fail();
    Statement checkIns = Prepare("DELETE FROM check_ins WHERE at < ?1");
    if (!checkIns || !checkIns.Int(SaturatingSub(now, kCheckInKeepSeconds)).Run()) return Fail();
    const auto count = Count("SELECT count(*) FROM sessions");
    // Count has recorded its error already, so a plain false is enough to roll back.
    if (!count) return false;
    left = *count;
    return true;
  });
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

std::optional<std::uint64_t> SqliteStorage::SessionCount() {
  Call call(*this);
  const auto count = Count("SELECT count(*) FROM sessions");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

// Gives the stored time even when it has passed, and 0 when no failure is recorded; comparing it
// with the present is the caller's part.
std::optional<std::int64_t> SqliteStorage::LockedUntilMs(ThrottleKind kind, std::string_view key) {
  Call call(*this);
  Statement statement = Prepare("SELECT locked_until_ms FROM login_failures WHERE kind = ?1 AND key = ?2");
  if (!statement) return Fail(), std::nullopt;
  if (statement.Int(static_cast<int>(kind)).Text(key).Row()) return statement.ColumnInt(0);
  if (statement.Failed()) return Fail(), std::nullopt;
  return 0;
}

// Reads the record, lets NextFailure work out the next one and writes it back, all in one write
// transaction. Two processes counting the same key therefore cannot both start from the same
// number and lose a failure.
std::optional<std::int64_t> SqliteStorage::CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                                        const ThrottlePolicyMs& policy) {
  Call call(*this);
  FailureRecord next;
  const bool ok = Transaction([&] {
    std::optional<FailureRecord> before;
    {
      Statement read =
          Prepare("SELECT failures, locked_until_ms, last_failure_ms FROM login_failures WHERE kind = ?1 AND key = ?2");
      if (!read) return Fail();
      // No row is the normal case of a first failure: `before` stays empty and NextFailure is told
      // so.
      if (read.Int(static_cast<int>(kind)).Text(key).Row()) {
        before = FailureRecord{read.ColumnInt(0), read.ColumnInt(1), read.ColumnInt(2)};
      }
      if (read.Failed()) return Fail();
    }
    next = NextFailure(before, nowMs, policy);
    Statement write = Prepare(
        "INSERT INTO login_failures (kind, key, failures, locked_until_ms, last_failure_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (kind, key) DO UPDATE SET failures = excluded.failures, "
        "locked_until_ms = excluded.locked_until_ms, last_failure_ms = excluded.last_failure_ms");
    if (!write) return Fail();
    write.Int(static_cast<int>(kind)).Text(key).Int(next.failures).Int(next.lockedUntilMs).Int(next.lastFailureMs);
    // Fail always returns false, so this is true on success and otherwise false with the error
    // recorded.
    return write.Run() || Fail();
  });
  if (!ok) return std::nullopt;
  return next.lockedUntilMs;
}

bool SqliteStorage::ClearFailures(ThrottleKind kind, std::string_view key) {
  Call call(*this);
  Statement statement = Prepare("DELETE FROM login_failures WHERE kind = ?1 AND key = ?2");
  if (!statement || !statement.Int(static_cast<int>(kind)).Text(key).Run()) return Fail();
  return true;
}

bool SqliteStorage::ForgetFailures(std::int64_t beforeMs) {
  Call call(*this);
  // A record goes only when it is both old and no longer locking. With beforeMs 1000 and a last
  // failure at 900, a lock until 1000 is dropped but one until 1001 is kept.
  Statement statement = Prepare("DELETE FROM login_failures WHERE last_failure_ms < ?1 AND locked_until_ms <= ?1");
  if (!statement || !statement.Int(beforeMs).Run()) return Fail();
  return true;
}

// Starts a new round for the device: the sent counters and the update's end go back to 0, while
// the log totals stay. A device known only from a log has first_check 0; a check at 700 sets it to
// 700, and one at 900 changes only last_check. The history row in check_ins is written in the same
// transaction, so the two cannot disagree.
bool SqliteStorage::RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion,
                                std::uint64_t listEntries, std::uint64_t listBytes) {
  Call call(*this);
  return Transaction([&] {
    // A device first seen through a log (first_check 0) gets its first check now.
    Statement device = Prepare(
        "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
        "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
        "VALUES (?1, ?2, ?2, ?3, ?4, ?5, 0, 0, 0, 0, 0, 0, 0) ON CONFLICT (serial) DO UPDATE SET "
        "first_check = CASE WHEN first_check = 0 THEN excluded.first_check ELSE first_check END, "
        "last_check = excluded.last_check, client_version = excluded.client_version, "
        "list_entries = excluded.list_entries, list_bytes = excluded.list_bytes, files_sent = 0, bytes_sent = 0, "
        "update_ended = 0, update_ended_at = 0");
    if (!device) return Fail();
    device.Text(serial).Int(now).Text(clientVersion);
    device.Int(static_cast<std::int64_t>(listEntries)).Int(static_cast<std::int64_t>(listBytes));
    if (!device.Run()) return Fail();
    Statement checkIn = Prepare("INSERT INTO check_ins (serial, at, client_version) VALUES (?1, ?2, ?3)");
    if (!checkIn || !checkIn.Text(serial).Int(now).Text(clientVersion).Run()) return Fail();
    return true;
  });
}

// Adds to the counters that RecordCheck set to 0. A serial without a device row matches nothing,
// which is not reported as a failure.
bool SqliteStorage::RecordFileSent(std::string_view serial, std::uint64_t bytes) {
  Call call(*this);
  Statement statement =
      Prepare("UPDATE devices SET files_sent = files_sent + 1, bytes_sent = bytes_sent + ?2 WHERE serial = ?1");
  if (!statement || !statement.Text(serial).Int(static_cast<std::int64_t>(bytes)).Run()) return Fail();
  return true;
}

// The mark lasts until the next RecordCheck clears it. Like RecordFileSent, it does not create a
// missing device.
bool SqliteStorage::RecordUpdateEnd(std::string_view serial, std::int64_t now) {
  Call call(*this);
  Statement statement = Prepare("UPDATE devices SET update_ended = 1, update_ended_at = ?2 WHERE serial = ?1");
  if (!statement || !statement.Text(serial).Int(now).Run()) return Fail();
  return true;
}

// Indexes a log and adds it to the device's totals together, and counts each serial and path once.
// Logs of 100 and 50 bytes give 2 and 150; recording the second again changes neither, even with
// another size.
bool SqliteStorage::RecordLog(const LogRecord& log) {
  Call call(*this);
  const auto size = static_cast<std::int64_t>(log.size);
  return Transaction([&] {
    Statement index = Prepare(
        "INSERT INTO logs (serial, path, size, received) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (serial, path) DO NOTHING");
    if (!index || !index.Text(log.serial).Text(log.path).Int(size).Int(log.received).Run()) return Fail();
    // sqlite3_changes speaks of the last finished write, so it has to be read before the next one
    // runs.
    if (sqlite3_changes(db_) == 0) return true;  // indexed and counted already
    Statement device = Prepare(
        "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
        "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
        "VALUES (?1, 0, 0, '', 0, 0, 0, 0, 0, 0, 1, ?2, ?3) ON CONFLICT (serial) DO UPDATE SET "
        "logs_received = logs_received + 1, log_bytes = log_bytes + excluded.log_bytes, "
        "last_log = max(last_log, excluded.last_log)");
    if (!device || !device.Text(log.serial).Int(size).Int(log.received).Run()) return Fail();
    return true;
  });
}

std::optional<std::vector<DeviceRecord>> SqliteStorage::Devices() {
  Call call(*this);
  Statement statement = Prepare(
      "SELECT serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent, bytes_sent, "
      "update_ended, update_ended_at, logs_received, log_bytes, last_log FROM devices ORDER BY serial");
  if (!statement) return Fail(), std::nullopt;
  std::vector<DeviceRecord> devices;
  while (statement.Row()) {
    // The column numbers below follow the order of the SELECT list, so a column added in the
    // middle shifts all that come after it. The casts undo those made when the counts were stored,
    // as SQLite integers are signed.
    DeviceRecord& device = devices.emplace_back();
    device.serial = statement.ColumnText(0);
    device.firstCheck = statement.ColumnInt(1);
    device.lastCheck = statement.ColumnInt(2);
    device.clientVersion = statement.ColumnText(3);
    device.listEntries = static_cast<std::uint64_t>(statement.ColumnInt(4));
    device.listBytes = static_cast<std::uint64_t>(statement.ColumnInt(5));
    device.filesSent = static_cast<std::uint64_t>(statement.ColumnInt(6));
    device.bytesSent = static_cast<std::uint64_t>(statement.ColumnInt(7));
    device.updateEnded = statement.ColumnInt(8) != 0;
    device.updateEndedAt = statement.ColumnInt(9);
    device.logsReceived = static_cast<std::uint64_t>(statement.ColumnInt(10));
    device.logBytes = static_cast<std::uint64_t>(statement.ColumnInt(11));
    device.lastLog = statement.ColumnInt(12);
  }
  // Row also returns false on an error, so without this check a list cut short would pass for a
  // complete one.
  if (statement.Failed()) return Fail(), std::nullopt;
  return devices;
}

// Gives the oldest log first, with the path deciding between equal times. A serial without logs
// gives an empty list, not nullopt.
std::optional<std::vector<LogRecord>> SqliteStorage::Logs(std::string_view serial) {
  Call call(*this);
  Statement statement = Prepare("SELECT path, size, received FROM logs WHERE serial = ?1 ORDER BY received, path");
  if (!statement) return Fail(), std::nullopt;
  statement.Text(serial);
  std::vector<LogRecord> logs;
  while (statement.Row()) {
    logs.push_back({std::string(serial), statement.ColumnText(0), static_cast<std::uint64_t>(statement.ColumnInt(1)),
                    statement.ColumnInt(2)});
  }
  if (statement.Failed()) return Fail(), std::nullopt;
  return logs;
}

// Counts check-ins in spans of `bucketSeconds`, labelled by their start. Integer division does the
// rounding: with 3600, a check-in at 7300 gives 7300 / 3600 = 2 and so the start 7200. Spans
// without check-ins are left out. The first may start before `since` yet counts only from `since`
// on.
std::optional<std::vector<CheckInBucket>> SqliteStorage::CheckIns(std::int64_t since, std::int64_t bucketSeconds) {
  Call call(*this);
  // Zero would make the division yield NULL in SQLite rather than an error, so it is refused here.
  if (bucketSeconds <= 0) return Fail("the bucket width must be positive"), std::nullopt;
  Statement statement =
      Prepare("SELECT (at / ?2) * ?2 AS start, count(*) FROM check_ins WHERE at >= ?1 GROUP BY start ORDER BY start");
  if (!statement) return Fail(), std::nullopt;
  statement.Int(since).Int(bucketSeconds);
  std::vector<CheckInBucket> buckets;
  while (statement.Row()) {
    buckets.push_back({statement.ColumnInt(0), static_cast<std::uint64_t>(statement.ColumnInt(1))});
  }
  if (statement.Failed()) return Fail(), std::nullopt;
  return buckets;
}

// What is at `path` before SQLite opens it: "" when it may, else why not.
std::string RefusalOfExistingFile(const fs::path& path) {
  // Has to be done before SQLite opens the file: closing any descriptor of a file drops the POSIX
  // locks the process holds on it, and SQLite's are such locks.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  struct stat info {};
  std::string refusal;
  char head[sizeof kSqliteMagic] = {};
  if (fstat(fd, &info) != 0) {
    refusal = path.string() + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = path.string() + " is not a regular file";
  } else if (info.st_size > 0) {
    // An empty file skips this check, since SQLite takes it for a new database; that covers one
    // made but not yet written. Anything shorter than 16 bytes gives a short read and is refused.
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSqliteMagic, sizeof head) != 0) {
      refusal = path.string() +
                " is not an SQLite database. If it is an accounts file of SERIAL HASH lines, import it into a "
                "database with: jov-update-server import-accounts --from " +
                path.string() + " --accounts DATABASE";
    }
  }
  close(fd);
  return refusal;
}

}  // namespace

std::unique_ptr<Storage> OpenSqliteStorage(const fs::path& given, std::string& error) {
  std::error_code failure;
  // Absolute, so that SQLite never reads a name starting with "file:" as a URI.
  const fs::path path = fs::absolute(given, failure);
  if (failure) {
    error = given.string() + ": " + failure.message();
    return nullptr;
  }
  // Made here, not by SQLite, so that it is the owner's alone from the
  // start (its -wal and -shm files take the same mode).
  const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made >= 0) {
    close(made);
  } else if (errno != EEXIST) {
    error = "cannot make " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  } else if (std::string refusal = RefusalOfExistingFile(path); !refusal.empty()) {
    error = std::move(refusal);
    return nullptr;
  }

  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a file removed in the meantime is an error and is not
  // made anew with another mode. NOMUTEX leaves the locking between threads to the storage's own
  // mutex.
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    error = path.string() + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    // SQLite usually hands out a connection even when opening fails, and it has to be closed;
    // closing a null one does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // The storage owns the connection from here on, so a failed Setup closes it by destroying the
  // object.
  auto storage = std::make_unique<SqliteStorage>(db);
  if (!storage->Setup(path.string(), error)) return nullptr;
  return storage;
}

}  // namespace jov_server
