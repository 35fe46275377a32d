/*
 * Keeps accounts, settings, lists, sessions, login failures and device records in PostgreSQL
 * through libpq, for several server instances at once. A public method binds its values in a
 * Params and hands SQL to Query, Statement or SingleInt, or a function of several statements to
 * Run. Run borrows a connection from the Pool, wraps it in a Link for one attempt, repeats the
 * work after a lost connection or a deadlock, and gives the connection back. Failures end as text
 * in errors_, with the password replaced, and are read through LastError. OpenPostgresStorage must
 * come first: it checks the URL and migrates the schema before it hands out the storage.
 */
#include "server/storage/postgres_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/storage/schema.h"
#include "server/storage/storage_internal.h"

namespace jov_server {

namespace {

using namespace storage_internal;

// The limit holds for each Pool. While four connections are lent, a fifth caller waits in Acquire
// until one is given back or its slot is freed.
constexpr int kPoolSize = 4;
// Held by the instance migrating the schema, so that two instances
// starting together do not both migrate ("JOVSCHEM").
constexpr const char* kMigrationLockSql = "SELECT pg_advisory_xact_lock(5354228880240020813)";

// Type OIDs of PostgreSQL's catalog (pg_type), fixed since long ago.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// The value of one hexadecimal digit in either case, or -1 for any other character, which
// PercentDecoded uses to tell a real escape from a plain percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each "%XX" into its byte: "p%40ss" becomes "p@ss", as 4 * 16 + 0 is 64, the code of '@'. A
// percent sign without two hex digits after it, as in "100%", is kept as it stands instead of
// failing.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // The loop's own step passes the percent sign; these two pass the digits, so that a decoded
      // byte is never decoded a second time.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the password stands in the URL, as written: in "user:PASSWORD@"
// and in "password=PASSWORD" parameters.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return spans;
  const std::size_t start = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  // The last '@' before the path ends the user part, so a password that holds an unescaped '@' is
  // covered whole. Without any '@' no span is made, and the colon in "h:5432" is not taken for the
  // start of a password.
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    // The first colon ends the user name; later ones belong to the password.
    const std::size_t colon = url.substr(0, at).find(':', start);
    if (colon != std::string_view::npos) spans.emplace_back(colon + 1, at - colon - 1);
  }
  std::size_t query = url.find('?', start);
  // Walks the parameters one by one. Each round starts on the '?' or '&' before a name; a '#' or
  // the end of the URL stops the walk.
  while (query != std::string_view::npos) {
    const std::size_t name = query + 1;
    const std::size_t end = std::min(url.find_first_of("&#", name), url.size());
    const std::string_view parameter = url.substr(name, end - name);
    for (const std::string_view key : {"password=", "sslpassword="}) {
      // The key must stand at the start of the parameter, so "sslpassword=" does not match as
      // "password=" and each value is marked once, from its own first byte.
      if (parameter.starts_with(key)) spans.emplace_back(name + key.size(), parameter.size() - key.size());
    }
    query = end < url.size() && url[end] == '&' ? end : std::string_view::npos;
  }
  return spans;
}

// Every form in which the URL's password could appear in a message.
std::vector<std::string> SecretsOf(const std::string& url) {
  std::vector<std::string> secrets;
  for (const auto& [offset, size] : PasswordSpans(url)) {
    // A message may quote the URL as written or the value after decoding, so both forms are kept.
    secrets.push_back(url.substr(offset, size));
    secrets.push_back(PercentDecoded(secrets.back()));
  }
  char* parseError = nullptr;
  // Adds the values as libpq itself reads them. A malformed URL gives null here, and then the
  // spans found above are all there is to go by.
  if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError)) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      const std::string_view keyword = option->keyword;
      if ((keyword == "password" || keyword == "sslpassword") && option->val != nullptr) secrets.push_back(option->val);
    }
    PQconninfoFree(options);
  }
  PQfreemem(parseError);
  // An empty secret would match at every position, and Scrubbed would insert asterisks without
  // end.
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  // The longest first, so that no part of one is left behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

// Replaces each secret in turn with "***" and trims the trailing newlines and spaces that libpq's
// messages end with. It relies on the order and the non-empty entries that SecretsOf provides.
std::string Scrubbed(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search goes on behind the three asterisks just written. A secret that is itself made of
    // asterisks would otherwise be found again in its own replacement, and the loop would not end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Set as the notice processor of each connection in place of libpq's default one.
void IgnoreNotice(void*, const char*) {}

// Lets a unique_ptr free a PGresult with PQclear, so that early returns do not leak it.
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Bound parameters: text goes in binary form with its length, so that no
// byte of it is lost or read as the end of the value.
class Params {
 public:
  // Parameters are numbered by the order of these calls: the first one added is $1, the next $2. A
  // statement and its chain must therefore be changed together.
  Params& Text(std::string_view value) { return Add(std::string(value), kTextOid, 1); }
  Params& Bytes(std::string_view value) { return Add(std::string(value), kByteaOid, 1); }
  // Numbers go as decimal text, which spares a conversion to network byte order; the declared type
  // makes the server read them as 64-bit integers.
  Params& Int(std::int64_t value) { return Add(std::to_string(value), kInt8Oid, 0); }
  Params& Bool(bool value) { return Add(value ? "t" : "f", kBoolOid, 0); }
  // Adds SQL NULL, which is not the same as Text(""): the flag makes Values give a null pointer,
  // while an empty string keeps a valid pointer and the length 0.
  Params& NullText() {
    Add({}, kTextOid, 0);
    null_.back() = true;
    return *this;
  }

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  const int* Formats() const { return formats_.data(); }
  // The pointers lead into this object's strings, so it must live, and nothing may be added to it,
  // until libpq has taken the values.
  std::vector<const char*> Values() const {
    std::vector<const char*> pointers;
    for (std::size_t i = 0; i < values_.size(); ++i) pointers.push_back(null_[i] ? nullptr : values_[i].data());
    return pointers;
  }
  // libpq reads these lengths for the parameters in binary form and ignores them for nulls and
  // those in text form.
  std::vector<int> Lengths() const {
    std::vector<int> lengths;
    for (const std::string& value : values_) lengths.push_back(static_cast<int>(value.size()));
    return lengths;
  }

 private:
  // The four vectors grow together, one entry for each parameter; index i in all of them describes
  // $(i + 1).
  Params& Add(std::string value, Oid type, int format) {
    values_.push_back(std::move(value));
    null_.push_back(false);
    types_.push_back(type);
    formats_.push_back(format);
    return *this;
  }

  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<Oid> types_;
  std::vector<int> formats_;
};

// Reads a number from a result in text form, which is what Link::Exec asks for by default. A NULL
// comes from libpq as an empty string and gives 0.
std::int64_t IntAt(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  std::int64_t value = 0;
  std::from_chars(text, text + PQgetlength(result, row, column), value);
  return value;
}

// Copies by length and not up to a zero byte, so it also serves binary columns such as the list in
// LoadList. NULL gives an empty string.
std::string TextAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}

// In text form a boolean is "t" or "f". NULL is an empty string, whose first character is the
// closing zero, and so reads as false.
bool BoolAt(const PGresult* result, int row, int column) { return PQgetvalue(result, row, column)[0] == 't'; }

// One call's statements on one connection, and why the call failed.
class Link {
 public:
  // Borrows the connection and does not close it. Run makes a new Link for each attempt, so an
  // error or state from an earlier one cannot steer the next decision to retry.
  explicit Link(PGconn* conn) : conn_(conn) {}

  // The result of a statement that succeeded, else null with the error kept.
  Result Exec(const char* sql, const Params& params = Params(), int resultFormat = 0) {
    // Both vectors must stay alive until the call below returns, as libpq gets only pointers to
    // their contents.
    const std::vector<const char*> values = params.Values();
    const std::vector<int> lengths = params.Lengths();
    Result result(PQexecParams(conn_, sql, params.Count(), params.Types(), values.data(), lengths.data(),
                               params.Formats(), resultFormat));
    // A null result means libpq could not even send the statement or make a result, so it counts
    // as a fatal error and the text comes from the connection instead.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    if (result) {
      // Copied, because the message belongs to the result and goes away with it on return.
      error = PQresultErrorMessage(result.get());
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      // Run looks at this five-character code to decide whether another attempt makes sense;
      // without one the failure is final unless the connection broke.
      sqlState = state != nullptr ? state : "";
    } else {
      error = PQerrorMessage(conn_);
      sqlState.clear();
    }
    return nullptr;
  }
  bool Run(const char* sql, const Params& params = Params()) { return Exec(sql, params) != nullptr; }
  // Several statements without parameters (the migrations).
  bool RunScript(const char* sql) {
    // PQexec accepts several statements in one string, which PQexecParams does not, and returns
    // the last result or the error that stopped it. A script that ends with a query returning rows
    // would count as failed here.
    Result result(PQexec(conn_, sql));
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK) return true;
    error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_);
    return false;
  }
  // Reports a failure found or reworded by the caller. Clearing the state keeps Run from taking it
  // for a passing one, and returning false lets the caller write it as one return statement.
  bool Fail(std::string text) {
    error = std::move(text);
    sqlState.clear();
    return false;
  }

  PGconn* Conn() const { return conn_; }

  std::string error;
  std::string sqlState;

 private:
  PGconn* conn_;
};

// A few connections, each lent to one thread at a time.
class Pool {
 public:
  Pool(std::string url, std::vector<std::string> secrets) : url_(std::move(url)), secrets_(std::move(secrets)) {}
  // Closes only the idle connections, so all lent ones must have been given back before the pool
  // goes away.
  ~Pool() {
    for (PGconn* conn : idle_) PQfinish(conn);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, made when none is idle and fewer than kPoolSize exist;
  // null with `error` set when it cannot be made.
  PGconn* Acquire(std::string& error) {
    {
      std::unique_lock lock(mutex_);
      // Sleeps until there is a connection to take or room for a new one. The condition is checked
      // under the lock, so a wakeup that another thread has already used up just leads back to
      // waiting.
      available_.wait(lock, [&] { return !idle_.empty() || open_ < kPoolSize; });
      if (!idle_.empty()) {
        // The one given back last is lent first.
        PGconn* conn = idle_.back();
        idle_.pop_back();
        return conn;
      }
      // Takes the slot before the lock is released, so that two threads cannot both see room for
      // the last one. Connecting itself happens without the lock, and a slow server does not keep
      // others from using idle connections.
      ++open_;
    }
    PGconn* conn = Connect(error);
    if (conn == nullptr) {
      // The slot taken above is returned, and one waiter is woken to try for itself. Otherwise
      // each failed attempt would make the pool smaller until nobody could get a connection.
      std::lock_guard lock(mutex_);
      --open_;
      available_.notify_one();
    }
    return conn;
  }

  // Each connection from Acquire comes back here exactly once, also when it is broken. A
  // transaction left open is rolled back first, or the next borrower would run inside it and keep
  // its locks.
  void Release(PGconn* conn) {
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
      Result(PQexec(conn, "ROLLBACK"));
    }
    // Checked again after the rollback, which may itself have failed.
    const bool usable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (!usable) PQfinish(conn);
    std::lock_guard lock(mutex_);
    if (usable) {
      idle_.push_back(conn);
    } else {
      // A closed connection frees its slot. Either way there is now something for one waiter, an
      // idle connection or room to make one, hence the notification in both cases.
      --open_;
    }
    available_.notify_one();
  }

  std::string Scrub(std::string text) const { return Scrubbed(std::move(text), secrets_); }

 private:
  PGconn* Connect(std::string& error) {
    // Defaults first: what the URL says wins over them.
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    // The timeout is in seconds. The whole URL goes in as dbname, which works only together with
    // the last argument of the call below.
    const char* const values[] = {"10", "jov-update-server", url_.c_str(), nullptr};
    // The 1 tells libpq to expand dbname as a connection string instead of taking it for a plain
    // name.
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr) {
      error = "out of memory";
      return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      error = Scrub(PQerrorMessage(conn));
      // A failed attempt still returns an object, which has to be freed, and its message must be
      // read before that.
      PQfinish(conn);
      return nullptr;
    }
    // CREATE ... IF NOT EXISTS and the like would print to standard error.
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    return conn;
  }

  const std::string url_;
  const std::vector<std::string> secrets_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> idle_;
  // Counts the idle connections, the lent ones and those being made, and is guarded by mutex_ like
  // idle_.
  int open_ = 0;
};

class PostgresStorage final : public Storage {
 public:
  PostgresStorage(const std::string& url, std::vector<std::string> secrets) : pool_(url, std::move(secrets)) {}

  bool Migrate(const std::string& what, std::string& error);

  std::string_view Kind() const override { return "postgresql"; }
  // Run clears the kept text when it starts, so the answer belongs to the latest call and must be
  // read before the next one.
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
  // With kStatements each statement commits by itself; with kTransaction all of the work takes
  // effect together or not at all.
  enum class Mode { kStatements, kTransaction };

  // Runs `work` (bool(Link&)) on a pooled connection, in one transaction
  // when asked. A connection found broken is made again once and the work
  // run again; so is a transaction the database gave up for a deadlock.
  template <class Work>
  bool Run(Mode mode, Work&& work);
  // One statement, its result or null.
  Result Query(const char* sql, const Params& params, int resultFormat = 0);
  // True means only that the statement ran: an UPDATE or DELETE that matches no row succeeds as
  // well.
  bool Statement(const char* sql, const Params& params) { return Query(sql, params) != nullptr; }
  std::optional<std::int64_t> SingleInt(const char* sql, const Params& params = Params());

  Pool pool_;
  ThreadErrors errors_;
};

// The work may run more than once, so it must set its outputs afresh each time. It must also
// return false as soon as a statement fails: PostgreSQL answers COMMIT in a failed transaction
// with a rollback but no error, and the call would seem to have succeeded. Calling another storage
// method from inside the work would take a second connection while holding the first.
template <class Work>
bool PostgresStorage::Run(Mode mode, Work&& work) {
  errors_.Clear();
  std::string error;
  PGconn* conn = pool_.Acquire(error);
  if (conn == nullptr) {
    // The text needs no scrubbing here, as Connect has already done it.
    errors_.Set("postgresql: " + error);
    return false;
  }
  bool reconnected = false;
  int retries = 0;
  bool ok = false;
  for (;;) {
    Link link(conn);
    if (mode == Mode::kTransaction) {
      ok = link.Run("BEGIN") && work(link) && link.Run("COMMIT");
      // Skipped when no transaction is open, for instance when BEGIN itself failed or COMMIT
      // already ended it.
      if (!ok && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
        Result(PQexec(conn, "ROLLBACK"));
      }
    } else {
      ok = work(link);
    }
    if (ok) break;
    if (PQstatus(conn) == CONNECTION_BAD && !reconnected) {
      // The server restarted or the network dropped the connection. A
      // transaction on it was rolled back unless its COMMIT got through:
      // then its work is done again (a counter may count once more).
      reconnected = true;
      // Opens the connection again in the same object, so its slot in the pool stays taken. If
      // that fails, control goes on to record the error, and Release then drops the connection.
      PQreset(conn);
      if (PQstatus(conn) == CONNECTION_OK) {
        PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
        continue;
      }
      link.error = PQerrorMessage(conn);
    } else if ((link.sqlState == "40P01" || link.sqlState == "40001") && ++retries < 3) {
      continue;
    }
    errors_.Set("postgresql: " + pool_.Scrub(link.error));
    break;
  }
  pool_.Release(conn);
  return ok;
}

// The result owns its rows apart from the connection, so it may be read after Run has already
// given the connection back.
Result PostgresStorage::Query(const char* sql, const Params& params, int resultFormat) {
  Result result;
  Run(Mode::kStatements, [&](Link& link) {
    result = link.Exec(sql, params, resultFormat);
    return result != nullptr;
  });
  return result;
}

// For queries that yield a single row, such as count(*). Any other number of rows is an error with
// its own text, since Run itself has succeeded by then.
std::optional<std::int64_t> PostgresStorage::SingleInt(const char* sql, const Params& params) {
  const Result result = Query(sql, params);
  if (!result) return std::nullopt;
  if (PQntuples(result.get()) != 1) {
    errors_.Set("postgresql: no answer");
    return std::nullopt;
  }
  return IntAt(result.get(), 0, 0);
}

bool PostgresStorage::Migrate(const std::string& what, std::string& error) {
  // Holds the message for a schema newer than this program knows. It is not a database error, so
  // it takes another way out than LastError.
  std::string refusal;
  const bool ok = Run(Mode::kTransaction, [&](Link& link) {
    // The lock comes before the version is read: under PostgreSQL's default isolation an instance
    // that had to wait then sees the version the other one committed, and skips those migrations.
    // The lock lasts until the transaction ends, so a migration script must not commit by itself.
    if (!link.Run(kMigrationLockSql) || !link.Run(schema::kVersionTable)) return false;
    const Result current = link.Exec("SELECT version FROM schema_version WHERE id = 1");
    if (!current) return false;
    // No row yet means version 0, a new database, for which each migration with a positive version
    // runs.
    const std::int64_t version = PQntuples(current.get()) > 0 ? IntAt(current.get(), 0, 0) : 0;
    if (version > schema::LatestVersion()) {
      refusal = schema::NewerVersionError(what, version);
      return false;
    }
    for (const schema::Migration& migration : schema::Migrations()) {
      // With version 2 stored and migrations 1 to 3 known, only 3 runs.
      if (migration.version <= version) continue;
      if (!link.RunScript(migration.postgres)) {
        // Adds the number of the migration to the database's message. Fail also clears the state,
        // so a script that fails is not tried again unless the connection broke.
        return link.Fail("migration " + std::to_string(migration.version) + ": " + link.error);
      }
      if (!link.Run("INSERT INTO schema_version (id, version) VALUES (1, $1) "
                    "ON CONFLICT (id) DO UPDATE SET version = excluded.version",
                    Params().Int(migration.version))) {
        return false;
      }
    }
    return true;
  });
  // The caller passes a name for the database that is already free of the password, as it goes
  // into the message unchanged.
  if (!ok) error = refusal.empty() ? what + ": " + LastError() : refusal;
  return ok;
}

// One transaction for the whole batch: if one account fails, none is changed. Accounts not named
// in it stay as they are, and for a serial that appears twice the later hash wins.
bool PostgresStorage::SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) {
  // Read once, so that all rows of the batch carry the same time, also when the work runs again.
  const std::int64_t now = UnixNow();
  return Run(Mode::kTransaction, [&](Link& link) {
    for (const auto& [serial, hash] : serialHashes) {
      if (!link.Run("INSERT INTO accounts (serial, hash, updated) VALUES ($1, $2, $3) "
                    "ON CONFLICT (serial) DO UPDATE SET hash = excluded.hash, updated = excluded.updated",
                    Params().Text(serial).Text(hash).Int(now))) {
        return false;
      }
    }
    return true;
  });
}

std::optional<std::string> PostgresStorage::AccountHash(std::string_view serial) {
  const Result result = Query("SELECT hash FROM accounts WHERE serial = $1", Params().Text(serial));
  if (!result) return std::nullopt;
  // Three answers: no value when the database failed, an empty string when there is no such
  // account, else the hash. Callers must tell the first two apart, or an outage looks like an
  // unknown serial.
  return PQntuples(result.get()) > 0 ? TextAt(result.get(), 0, 0) : std::string();
}

bool PostgresStorage::RemoveAccount(std::string_view serial) {
  return Statement("DELETE FROM accounts WHERE serial = $1", Params().Text(serial));
}

std::optional<std::uint64_t> PostgresStorage::AccountCount() {
  const auto count = SingleInt("SELECT count(*) FROM accounts");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

bool PostgresStorage::SetSetting(std::string_view name, std::string_view value) {
  return Statement(
      "INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      Params().Text(name).Text(value));
}

// As with AccountHash, an empty string stands for a setting that was never stored; one stored as
// empty reads the same.
std::optional<std::string> PostgresStorage::Setting(std::string_view name) {
  const Result result = Query("SELECT value FROM settings WHERE name = $1", Params().Text(name));
  if (!result) return std::nullopt;
  return PQntuples(result.get()) > 0 ? TextAt(result.get(), 0, 0) : std::string();
}

bool PostgresStorage::SaveList(std::string_view key, std::string_view encoded) {
  // A list saved again keeps its bytes but counts as new, so that
  // DropExpiredSessions does not take it from under the session about to
  // be made for it.
  return Statement(
      "INSERT INTO lists (key, encoded, created) VALUES ($1, $2, $3) "
      "ON CONFLICT (key) DO UPDATE SET created = GREATEST(lists.created, excluded.created)",
      Params().Text(key).Bytes(encoded).Int(UnixNow()));
}

std::optional<std::string> PostgresStorage::LoadList(std::string_view key) {
  // In binary form: the bytes as they are.
  const Result result = Query("SELECT encoded FROM lists WHERE key = $1", Params().Text(key), 1);
  // A missing list is an error here, unlike a missing account or setting, because an empty string
  // may be the stored content itself.
  if (!result) return std::nullopt;
  if (PQntuples(result.get()) == 0) {
    errors_.Set("postgresql: no list under this key");
    return std::nullopt;
  }
  return TextAt(result.get(), 0, 0);
}

bool PostgresStorage::CreateSession(std::string_view id, const StoredSession& session, std::size_t maxPerSerial) {
  // Leaves room for the session about to be added: with a limit of 3 the two newest stay and the
  // new one makes three. A limit of 0 acts like 1, since the new session is inserted in any case.
  const std::int64_t keep = maxPerSerial > 0 ? static_cast<std::int64_t>(maxPerSerial - 1) : 0;
  return Run(Mode::kTransaction, [&](Link& link) {
    // One serial's sessions are trimmed by one instance at a time, or two
    // logins at once could both leave maxPerSerial - 1 and add one.
    if (!link.Run("SELECT pg_advisory_xact_lock(1246713427, hashtext($1))", Params().Text(session.serial))) {
      return false;
    }
    // OFFSET passes over the newest $2 sessions and the outer DELETE takes the rest. The made
    // column decides between sessions created in the same second, so that the older one goes.
    if (!link.Run("DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE serial = $1 "
                  "ORDER BY created DESC, made DESC OFFSET $2)",
                  Params().Text(session.serial).Int(keep))) {
      return false;
    }
    Params params;
    params.Text(id).Text(session.serial).Text(session.accountStamp).Text(session.listKey);
    // The folder and the refusal flag are stored as a pair: a folder goes with FALSE, and no
    // folder becomes NULL with TRUE. TouchSession reads the flag to restore the difference.
    if (session.logFolder) {
      params.Text(*session.logFolder).Bool(false);
    } else {
      params.NullText().Bool(true);
    }
    params.Int(session.created).Int(session.lastUse);
    // The order of the columns has to match the order in which the parameters were added above.
    return link.Run(
        "INSERT INTO sessions (id, serial, account_stamp, list_key, log_folder, log_refused, created, last_use) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        params);
  });
}

// Looks a session up and marks it as used in one call. Both a failure and an unknown or expired
// session give no value, but only the failure sets an error.
std::optional<StoredSession> PostgresStorage::TouchSession(std::string_view id, std::int64_t now,
                                                           std::int64_t idleSeconds, std::int64_t lifetimeSeconds) {
  std::optional<StoredSession> found;
  // The oldest last use still accepted: at 10000 with 600 idle seconds it is 9400, so a session
  // last used at 9400 lives and one at 9399 has expired. bornSince limits the total age in the
  // same way, however often the session is used.
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  const bool ok = Run(Mode::kStatements, [&](Link& link) {
    // The work may be on its second run, and a value from the first must not survive it.
    found.reset();
    const Result read = link.Exec(
        "SELECT serial, account_stamp, list_key, log_folder, log_refused, created, last_use "
        "FROM sessions WHERE id = $1",
        Params().Text(id));
    if (!read) return false;
    // Not finding the session is a valid answer, so the work succeeds with found left empty.
    if (PQntuples(read.get()) == 0) return true;
    StoredSession session;
    session.serial = TextAt(read.get(), 0, 0);
    session.accountStamp = TextAt(read.get(), 0, 1);
    session.listKey = TextAt(read.get(), 0, 2);
    if (!BoolAt(read.get(), 0, 4)) session.logFolder = TextAt(read.get(), 0, 3);  // "" when NULL
    session.created = IntAt(read.get(), 0, 5);
    session.lastUse = IntAt(read.get(), 0, 6);
    if (session.lastUse < idleSince || session.created < bornSince) {
      // Deleted only while still expired: another instance may have used
      // it since with a clock a little ahead.
      return link.Run("DELETE FROM sessions WHERE id = $1 AND (last_use < $2 OR created < $3)",
                      Params().Text(id).Int(idleSince).Int(bornSince));
    }
    // Times are whole seconds, so several requests within one second cost a single write. The
    // condition in the UPDATE keeps an instance whose clock is behind from moving back a later
    // time that another one has stored.
    if (session.lastUse < now) {
      if (!link.Run("UPDATE sessions SET last_use = $2 WHERE id = $1 AND last_use < $2", Params().Text(id).Int(now))) {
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

// Writes the same pair of folder and flag as CreateSession. A session that no longer exists
// matches no row, and the call still returns true.
bool PostgresStorage::SetSessionLogFolder(std::string_view id, const std::optional<std::string>& folder) {
  Params params;
  params.Text(id);
  if (folder) {
    params.Text(*folder).Bool(false);
  } else {
    params.NullText().Bool(true);
  }
  return Statement("UPDATE sessions SET log_folder = $2, log_refused = $3 WHERE id = $1", params);
}

bool PostgresStorage::EndSession(std::string_view id) {
  return Statement("DELETE FROM sessions WHERE id = $1", Params().Text(id));
}

// Removes what has expired and returns how many sessions are left, not how many were dropped. The
// limits are those of TouchSession, so both agree on what is expired.
std::optional<std::uint64_t> PostgresStorage::DropExpiredSessions(std::int64_t now, std::int64_t idleSeconds,
                                                                  std::int64_t lifetimeSeconds) {
  const std::int64_t idleSince = SaturatingSub(now, idleSeconds);
  const std::int64_t bornSince = SaturatingSub(now, lifetimeSeconds);
  std::int64_t left = 0;
  const bool ok = Run(Mode::kTransaction, [&](Link& link) {
    // The order matters: once the sessions are gone, the lists that only they used can go in the
    // same transaction. A list without a session stays until it is older than the idle time, which
    // leaves a client time between saving the list and creating its session.
    if (!link.Run("DELETE FROM sessions WHERE last_use < $1 OR created < $2", Params().Int(idleSince).Int(bornSince)) ||
        !link.Run("DELETE FROM lists WHERE created < $1 "
                  "AND NOT EXISTS (SELECT 1 FROM sessions WHERE sessions.list_key = lists.key)",
                  Params().Int(idleSince)) ||
        !link.Run("DELETE FROM check_ins WHERE at < $1", Params().Int(SaturatingSub(now, kCheckInKeepSeconds)))) {
      return false;
    }
    const Result count = link.Exec("SELECT count(*) FROM sessions");
    if (!count) return false;
    left = IntAt(count.get(), 0, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

std::optional<std::uint64_t> PostgresStorage::SessionCount() {
  const auto count = SingleInt("SELECT count(*) FROM sessions");
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

std::optional<std::int64_t> PostgresStorage::LockedUntilMs(ThrottleKind kind, std::string_view key) {
  const Result result = Query("SELECT locked_until_ms FROM login_failures WHERE kind = $1 AND key = $2",
                              Params().Int(static_cast<int>(kind)).Text(key));
  if (!result) return std::nullopt;
  // 0 means no failures are on record. The time is returned even when it has passed, so the caller
  // has to compare it with its own clock.
  return PQntuples(result.get()) > 0 ? IntAt(result.get(), 0, 0) : 0;
}

// Reads the record, lets NextFailure compute the new one and writes it back, all in one
// transaction, and returns the time until which the key is now locked. If a later step fails, the
// placeholder row is rolled back too.
std::optional<std::int64_t> PostgresStorage::CountFailure(ThrottleKind kind, std::string_view key, std::int64_t nowMs,
                                                          const ThrottlePolicyMs& policy) {
  FailureRecord next;
  const bool ok = Run(Mode::kTransaction, [&](Link& link) {
    // The upsert makes the row if need be and locks it until the commit:
    // instances counting the same key at once take turns.
    const Result before = link.Exec(
        "INSERT INTO login_failures AS f (kind, key, failures, locked_until_ms, last_failure_ms) "
        "VALUES ($1, $2, 0, 0, 0) ON CONFLICT (kind, key) DO UPDATE SET failures = f.failures "
        "RETURNING failures, locked_until_ms, last_failure_ms",
        Params().Int(static_cast<int>(kind)).Text(key));
    if (!before) return false;
    // The update that sets failures to its own value changes nothing, but it is what makes
    // RETURNING give back an existing row; with DO NOTHING an existing key would return no row at
    // all.
    const FailureRecord record{IntAt(before.get(), 0, 0), IntAt(before.get(), 0, 1), IntAt(before.get(), 0, 2)};
    // A new row (all zero) counts as no record at all.
    const bool fresh = record.failures == 0 && record.lockedUntilMs == 0 && record.lastFailureMs == 0;
    // For a key seen for the first time the row reads 0, 0, 0, so NextFailure gets no record
    // instead of one whose last failure lies at time 0.
    next = NextFailure(fresh ? std::nullopt : std::optional(record), nowMs, policy);
    return link.Run(
        "UPDATE login_failures SET failures = $3, locked_until_ms = $4, last_failure_ms = $5 "
        "WHERE kind = $1 AND key = $2",
        Params()
            .Int(static_cast<int>(kind))
            .Text(key)
            .Int(next.failures)
            .Int(next.lockedUntilMs)
            .Int(next.lastFailureMs));
  });
  if (!ok) return std::nullopt;
  return next.lockedUntilMs;
}

bool PostgresStorage::ClearFailures(ThrottleKind kind, std::string_view key) {
  return Statement("DELETE FROM login_failures WHERE kind = $1 AND key = $2",
                   Params().Int(static_cast<int>(kind)).Text(key));
}

// Keeps a row whose lock still runs at the given time: with beforeMs 5000, a last failure at 4000
// and a lock until 9000, the row stays, or forgetting it would lift the lock early.
bool PostgresStorage::ForgetFailures(std::int64_t beforeMs) {
  return Statement("DELETE FROM login_failures WHERE last_failure_ms < $1 AND locked_until_ms <= $1",
                   Params().Int(beforeMs));
}

// Starts a new round for the device: the counters of sent files and the end mark go back to zero,
// while the totals for logs are left alone. The device row and the history row commit together, so
// CheckIns and Devices do not disagree.
bool PostgresStorage::RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion,
                                  std::uint64_t listEntries, std::uint64_t listBytes) {
  return Run(Mode::kTransaction, [&](Link& link) {
    // A device first seen through a log (first_check 0) gets its first check now.
    return link.Run(
               "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
               "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
               "VALUES ($1, $2, $2, $3, $4, $5, 0, 0, FALSE, 0, 0, 0, 0) ON CONFLICT (serial) DO UPDATE SET "
               "first_check = CASE WHEN devices.first_check = 0 THEN excluded.first_check "
               "ELSE devices.first_check END, "
               "last_check = excluded.last_check, client_version = excluded.client_version, "
               "list_entries = excluded.list_entries, list_bytes = excluded.list_bytes, files_sent = 0, "
               "bytes_sent = 0, update_ended = FALSE, update_ended_at = 0",
               Params()
                   .Text(serial)
                   .Int(now)
                   .Text(clientVersion)
                   .Int(static_cast<std::int64_t>(listEntries))
                   .Int(static_cast<std::int64_t>(listBytes))) &&
           link.Run("INSERT INTO check_ins (serial, at, client_version) VALUES ($1, $2, $3)",
                    Params().Text(serial).Int(now).Text(clientVersion));
  });
}

// The database does the adding, so files sent by several instances at once are all counted. A
// serial without a device row is not added; RecordCheck or RecordLog has to make it first.
bool PostgresStorage::RecordFileSent(std::string_view serial, std::uint64_t bytes) {
  return Statement("UPDATE devices SET files_sent = files_sent + 1, bytes_sent = bytes_sent + $2 WHERE serial = $1",
                   Params().Text(serial).Int(static_cast<std::int64_t>(bytes)));
}

// The mark holds until the next RecordCheck for the same serial clears it.
bool PostgresStorage::RecordUpdateEnd(std::string_view serial, std::int64_t now) {
  return Statement("UPDATE devices SET update_ended = TRUE, update_ended_at = $2 WHERE serial = $1",
                   Params().Text(serial).Int(now));
}

// Sending a log again under the same serial and path leaves the inner insert without a row, so the
// outer one has nothing to add: totals and the stored size stay as they were, and the call returns
// true. A device unknown so far gets a row with first_check 0, which RecordCheck later fills in.
bool PostgresStorage::RecordLog(const LogRecord& log) {
  const auto size = static_cast<std::int64_t>(log.size);
  // One statement: the device's totals count the log only when its index
  // row is new.
  return Statement(
      "WITH indexed AS (INSERT INTO logs (serial, path, size, received) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (serial, path) DO NOTHING RETURNING size, received) "
      "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
      "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
      "SELECT $1, 0, 0, '', 0, 0, 0, 0, FALSE, 0, 1, size, received FROM indexed "
      "ON CONFLICT (serial) DO UPDATE SET "
      "logs_received = devices.logs_received + 1, log_bytes = devices.log_bytes + excluded.log_bytes, "
      "last_log = GREATEST(devices.last_log, excluded.last_log)",
      Params().Text(log.serial).Text(log.path).Int(size).Int(log.received));
}

std::optional<std::vector<DeviceRecord>> PostgresStorage::Devices() {
  const Result result = Query(
      "SELECT serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent, bytes_sent, "
      "update_ended, update_ended_at, logs_received, log_bytes, last_log FROM devices ORDER BY serial",
      Params());
  if (!result) return std::nullopt;
  const PGresult* rows = result.get();
  // Sized in advance, one record for each row; with no devices the answer is an empty list, not a
  // failure.
  std::vector<DeviceRecord> devices(PQntuples(rows));
  for (int row = 0; row < PQntuples(rows); ++row) {
    DeviceRecord& device = devices[row];
    // The column numbers follow the order of the SELECT above, so a column added in its middle
    // shifts all the later ones.
    device.serial = TextAt(rows, row, 0);
    device.firstCheck = IntAt(rows, row, 1);
    device.lastCheck = IntAt(rows, row, 2);
    device.clientVersion = TextAt(rows, row, 3);
    device.listEntries = static_cast<std::uint64_t>(IntAt(rows, row, 4));
    device.listBytes = static_cast<std::uint64_t>(IntAt(rows, row, 5));
    device.filesSent = static_cast<std::uint64_t>(IntAt(rows, row, 6));
    device.bytesSent = static_cast<std::uint64_t>(IntAt(rows, row, 7));
    device.updateEnded = BoolAt(rows, row, 8);
    device.updateEndedAt = IntAt(rows, row, 9);
    device.logsReceived = static_cast<std::uint64_t>(IntAt(rows, row, 10));
    device.logBytes = static_cast<std::uint64_t>(IntAt(rows, row, 11));
    device.lastLog = IntAt(rows, row, 12);
  }
  return devices;
}

// Gives the oldest log first, with the path deciding between equal times so that the order is
// stable. An unknown serial gives an empty list.
std::optional<std::vector<LogRecord>> PostgresStorage::Logs(std::string_view serial) {
  const Result result =
      Query("SELECT path, size, received FROM logs WHERE serial = $1 ORDER BY received, path", Params().Text(serial));
  if (!result) return std::nullopt;
  std::vector<LogRecord> logs;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    logs.push_back({std::string(serial), TextAt(result.get(), row, 0),
                    static_cast<std::uint64_t>(IntAt(result.get(), row, 1)), IntAt(result.get(), row, 2)});
  }
  return logs;
}

std::optional<std::vector<CheckInBucket>> PostgresStorage::CheckIns(std::int64_t since, std::int64_t bucketSeconds) {
  // Checked before the query, since a width of 0 would make the database divide by zero.
  if (bucketSeconds <= 0) {
    errors_.Set("postgresql: the bucket width must be positive");
    return std::nullopt;
  }
  const Result result =
      Query("SELECT (at / $2) * $2 AS start, count(*) FROM check_ins WHERE at >= $1 GROUP BY 1 ORDER BY 1",
            Params().Int(since).Int(bucketSeconds));
  if (!result) return std::nullopt;
  std::vector<CheckInBucket> buckets;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    // Integer division finds the start of the bucket: with a width of 3600, a check-in at 7500
    // gives 2 * 3600 = 7200. Buckets without check-ins are absent, and the first one is counted
    // only from since on, even if it starts earlier.
    buckets.push_back({IntAt(result.get(), row, 0), static_cast<std::uint64_t>(IntAt(result.get(), row, 1))});
  }
  return buckets;
}

}  // namespace

std::string RedactedPostgresUrl(std::string_view url) {
  std::string redacted(url);
  auto spans = PasswordSpans(url);
  // From the end, so that the earlier offsets still hold.
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [offset, size] : spans) redacted.replace(offset, size, "***");
  return redacted;
}

std::unique_ptr<Storage> OpenPostgresStorage(const std::string& url, std::string& error) {
  const std::vector<std::string> secrets = SecretsOf(url);
  // Scrubbed too: the password may stand elsewhere in the URL as well.
  const std::string what = Scrubbed(RedactedPostgresUrl(url), secrets);
  char* parseError = nullptr;
  // Parsed only to report a malformed URL before any connection is tried; the parsed options are
  // freed unused. The parser's message may quote parts of the URL, so it is scrubbed as well.
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
  if (options == nullptr) {
    error = what + ": " + Scrubbed(parseError != nullptr ? parseError : "not a valid URL", secrets);
    PQfreemem(parseError);
    return nullptr;
  }
  PQconninfoFree(options);
  auto storage = std::make_unique<PostgresStorage>(url, secrets);
  // Makes the first connection, so an unreachable server shows up here. On failure the storage is
  // destroyed with its pool, and the caller gets null with the reason in error.
  if (!storage->Migrate(what, error)) return nullptr;
  return storage;
}

}  // namespace jov_server
