#include "server/storage/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "server/storage/deadline.h"
#include "server/storage/sql_storage.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

// Another server process on the machine may hold the write lock for a
// moment; wait rather than fail a request.
constexpr int kBusyTimeoutMs = static_cast<int>(std::chrono::milliseconds(kDatabaseDeadline).count());

constexpr char kSqliteMagic[16] = "SQLite format 3";  // and its NUL: 16 bytes

// The shared statements in SQLite's words: parameters as written, the
// table's rowid for the order rows were made in.
constexpr sql::Dialect kDialect{'?', "rowid"};

// The one connection of the file, with its statements prepared once and
// kept by the address of their literal text.
class SqliteConnection final : public sql::Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  std::optional<sql::Rows> Exec(const char* sql, std::span<const sql::Value> params) override {
    sqlite3_stmt* stmt = Prepared(sql);
    if (stmt == nullptr) return Failed();
    std::optional<sql::Rows> rows = Step(stmt, params);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rows;
  }
  using sql::Connection::Exec;

  bool RunScript(const char* sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    Fail(message != nullptr ? message : "failed");
    sqlite3_free(message);
    return false;
  }

  // A write transaction (BEGIN IMMEDIATE) excludes every other already.
  bool LockUntilCommit(std::int32_t, std::string_view) override { return true; }

  sqlite3* Handle() const { return db_; }

  // Ends a transaction left open by a failure, keeping the failure's error.
  void RollBackAnyTransaction() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3_stmt* Prepared(const char* sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      const std::string text = sql::InDialect(sql, kDialect);
      if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        return nullptr;
      }
      found = statements_.emplace(sql, stmt).first;
    }
    return found->second;
  }

  std::optional<sql::Rows> Step(sqlite3_stmt* stmt, std::span<const sql::Value> params) {
    int index = 0;
    for (const sql::Value& value : params) {
      if (Bind(stmt, ++index, value) != SQLITE_OK) return Failed();
    }
    sql::Rows rows;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows.AddRow();
      for (int column = 0; column < sqlite3_column_count(stmt); ++column) AddCell(rows, stmt, column);
    }
    if (result != SQLITE_DONE) return Failed();
    rows.SetChanged(static_cast<std::uint64_t>(sqlite3_changes64(db_)));
    return rows;
  }

  // An empty view may have no data pointer, which SQLite would bind as NULL.
  static int Bind(sqlite3_stmt* stmt, int index, const sql::Value& value) {
    const char* bytes = value.bytes.empty() ? "" : value.bytes.data();
    switch (value.type) {
      case sql::Value::Type::kText:
        return sqlite3_bind_text64(stmt, index, bytes, value.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      case sql::Value::Type::kBytes:
        return sqlite3_bind_blob64(stmt, index, bytes, value.bytes.size(), SQLITE_TRANSIENT);
      case sql::Value::Type::kInt:
      case sql::Value::Type::kBool:
        return sqlite3_bind_int64(stmt, index, value.integer);
      case sql::Value::Type::kNull:
        break;
    }
    return sqlite3_bind_null(stmt, index);
  }

  static void AddCell(sql::Rows& rows, sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
      case SQLITE_NULL:
        rows.AddNull();
        return;
      case SQLITE_INTEGER:
        rows.AddInt(sqlite3_column_int64(stmt, column));
        return;
      default: {
        const void* bytes = sqlite3_column_blob(stmt, column);
        const int size = sqlite3_column_bytes(stmt, column);
        rows.AddBytes(bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size));
      }
    }
  }

  std::nullopt_t Failed() {
    Fail(sqlite3_errmsg(db_));
    return std::nullopt;
  }

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

class SqliteDatabase final : public sql::Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : connection_(db) {}

  // Settings of the connection; false with `error` set.
  bool Setup(const std::string& what, std::string& error);

  std::string_view Kind() const override { return "sqlite"; }

  // The deadline covers the whole call: waiting for this process's other
  // calls on the one connection, then for another process's write lock.
  bool Run(sql::CallMode mode, const std::function<bool(sql::Connection&)>& work, std::string& error) override {
    const DatabaseCallTimer timer;
    const bool whole = mode == sql::CallMode::kMigration;
    const auto end = DatabaseBudget::CallEnd(kDatabaseDeadline);
    if (!connectionLock_.Take(whole ? DatabaseBudget::Clock::time_point::max() : end)) {
      error = "the database stayed busy for " + std::to_string(kDatabaseDeadline.count()) + " s";
      return false;
    }
    const ConnectionLock::Taken taken(connectionLock_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - DatabaseBudget::Clock::now());
    sqlite3_busy_timeout(connection_.Handle(), whole ? kBusyTimeoutMs : std::max(1, static_cast<int>(left.count())));
    bool ok = false;
    if (mode == sql::CallMode::kStatements) {
      ok = work(connection_);
    } else {
      // Taken at once (IMMEDIATE), so that what the work reads cannot
      // change before it writes.
      ok = connection_.Run("BEGIN IMMEDIATE") && work(connection_) && connection_.Run("COMMIT");
      if (!ok) connection_.RollBackAnyTransaction();
    }
    if (!ok) error = connection_.Error();
    return ok;
  }

 private:
  // The one connection, lent to one call at a time, with a deadline for
  // waiting. (A timed mutex would do, but its clock-based lock is not seen
  // by the thread sanitizer of this tool chain.)
  class ConnectionLock {
   public:
    bool Take(DatabaseBudget::Clock::time_point end) {
      std::unique_lock lock(mutex_);
      const auto free = [this] { return !held_; };
      if (end == DatabaseBudget::Clock::time_point::max()) {
        freed_.wait(lock, free);
      } else if (!freed_.wait_until(lock, end, free)) {
        return false;
      }
      held_ = true;
      return true;
    }
    void Give() {
      {
        std::lock_guard lock(mutex_);
        held_ = false;
      }
      freed_.notify_one();
    }
    // Gives it back at the end of the scope.
    struct Taken {
      explicit Taken(ConnectionLock& lock) : lock_(lock) {}
      ~Taken() { lock_.Give(); }
      Taken(const Taken&) = delete;
      Taken& operator=(const Taken&) = delete;
      ConnectionLock& lock_;
    };

   private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
  };

  ConnectionLock connectionLock_;
  SqliteConnection connection_;
};

bool SqliteDatabase::Setup(const std::string& what, std::string& error) {
  sqlite3_busy_timeout(connection_.Handle(), kBusyTimeoutMs);
  // Before anything is written to it: another program's database stays as
  // it is.
  const auto known = connection_.Exec("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  const auto others = connection_.Exec("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'schema_version'");
  if (!known || !others) {
    error = what + ": " + connection_.Error();
    return false;
  }
  if (known->Int(0, 0) == 0 && others->Int(0, 0) > 0) {
    error = what + " is an SQLite database of another program, not of jov-update-server";
    return false;
  }
  const auto journal = connection_.Exec("PRAGMA journal_mode = WAL");
  if (!journal || journal->Empty()) {
    error = what + ": " + connection_.Error();
    return false;
  }
  // WAL lets the readers of other processes go on while one writes; a
  // file system without shared memory cannot have it.
  if (journal->Text(0, 0) != "wal") {
    error = what + ": the file cannot use a write-ahead log (" + journal->Text(0, 0) + " journal)";
    return false;
  }
  if (!connection_.Run("PRAGMA synchronous = NORMAL") || !connection_.Run("PRAGMA foreign_keys = ON")) {
    error = what + ": " + connection_.Error();
    return false;
  }
  return true;
}

// What is at `path` before SQLite opens it: "" when it may, else why not.
std::string RefusalOfExistingFile(const fs::path& path) {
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
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSqliteMagic, sizeof head) != 0) {
      refusal = path.string() +
                " is not an SQLite database. If it is an accounts file of SERIAL HASH lines, import it into a "
                "database with: jov-update-server import-accounts --from " +
                path.string() + " --database DATABASE";
    }
  }
  close(fd);
  return refusal;
}

}  // namespace

std::unique_ptr<Storage> OpenSqliteStorage(const fs::path& given, std::string& error, StorageOpening opening) {
  std::error_code failure;
  // Absolute, so that SQLite never reads a name starting with "file:" as a URI.
  const fs::path path = fs::absolute(given, failure);
  if (failure) {
    error = given.string() + ": " + failure.message();
    return nullptr;
  }
  // Made here, not by SQLite, so that it is the owner's alone from the
  // start (its -wal and -shm files take the same mode).
  int made = -1;
  if (opening == StorageOpening::kAsItIs) {
    // Taken as it is, a database is never made.
    if (access(path.c_str(), F_OK) != 0) {
      error = path.string() + ": " + std::strerror(errno);
      return nullptr;
    }
    errno = EEXIST;
  } else {
    made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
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
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    error = path.string() + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    sqlite3_close(db);
    return nullptr;
  }
  auto database = std::make_unique<SqliteDatabase>(db);
  if (!database->Setup(path.string(), error)) return nullptr;
  return OpenSqlStorage(std::move(database), path.string(), error, opening);
}

}  // namespace jov_server
