#include "server/storage/postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "server/storage/deadline.h"
#include "server/storage/postgres_url.h"
#include "server/storage/sql_storage.h"

namespace jov_server {

namespace {

constexpr int kPoolSize = 4;
// Held by the instance migrating the schema, so that two instances
// starting together do not both migrate ("JOVSCHEM").
constexpr const char* kMigrationLockSql = "SELECT pg_advisory_xact_lock(5354228880240020813)";

// The shared statements in PostgreSQL's words: $N parameters, and the
// sessions' sequence for the order rows were made in.
constexpr sql::Dialect kDialect{'$', "made"};

// How long one call may take on the client's side, from waiting for a
// connection to the last answer: a little longer than the server's own
// statement_timeout, which answers first while the server runs. A server
// that is stopped or cut off cannot answer at all.
constexpr std::chrono::milliseconds kCallDeadline = kDatabaseDeadline + std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;
// Clock::time_point::max(): no deadline (a migration, which may take long).
using Deadline = Clock::time_point;

// Milliseconds left until `end` for poll(): -1 without a deadline.
int PollWait(Deadline end) {
  if (end == Deadline::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Type OIDs of PostgreSQL's catalog (pg_type), fixed since long ago.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;

void IgnoreNotice(void*, const char*) {}

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// The answer to what was just sent on `conn`: the first failed result, else
// the last. Null when none came by `end`, or the connection broke; a
// connection that timed out is cut, so that it is never lent again and its
// late answer never taken for another's.
Result AnswerWithin(PGconn* conn, Deadline end, bool& timedOut) {
  timedOut = false;
  Result kept;
  for (;;) {
    while (PQisBusy(conn)) {
      pollfd socketWait{PQsocket(conn), POLLIN, 0};
      const int ready = poll(&socketWait, 1, PollWait(end));
      if (ready == 0) {
        timedOut = true;
        shutdown(PQsocket(conn), SHUT_RDWR);
        PQconsumeInput(conn);  // sees the cut: the connection turns bad
        return nullptr;
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || PQconsumeInput(conn) == 0) return nullptr;
    }
    Result next(PQgetResult(conn));
    if (!next) return kept;
    const ExecStatusType status = PQresultStatus(next.get());
    const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    if (!kept || (failed && PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)) kept = std::move(next);
    // A COPY is never started here; anything else ends with a null result.
  }
}

// A statement or script, answered by `end`.
Result ExecWithin(PGconn* conn, const char* sql, Deadline end, bool& timedOut) {
  timedOut = false;
  if (PQsendQuery(conn, sql) == 0) return nullptr;
  return AnswerWithin(conn, end, timedOut);
}

// A binary integer or boolean of the result, in network order.
std::int64_t BigEndian(const char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  if (size > 0 && size < 8 && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) value |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(value);
}

// One pooled connection while a call runs on it.
class PostgresConnection final : public sql::Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}

  // When the call's time is up.
  void SetDeadline(Deadline end) { deadline_ = end; }
  bool TimedOut() const { return timedOut_; }

  // Text and bytes go in binary form with their length, so that no byte
  // of them is lost or read as the end of the value; every result comes
  // in binary form, bytes as they are.
  std::optional<sql::Rows> Exec(const char* sql, std::span<const sql::Value> params) override {
    std::vector<std::string> numbers(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    std::vector<Oid> types(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const sql::Value& value = params[i];
      switch (value.type) {
        case sql::Value::Type::kText:
        case sql::Value::Type::kBytes:
          types[i] = value.type == sql::Value::Type::kText ? kTextOid : kByteaOid;
          values[i] = value.bytes.empty() ? "" : value.bytes.data();
          lengths[i] = static_cast<int>(value.bytes.size());
          formats[i] = 1;
          break;
        case sql::Value::Type::kInt:
          types[i] = kInt8Oid;
          numbers[i] = std::to_string(value.integer);
          values[i] = numbers[i].c_str();
          break;
        case sql::Value::Type::kBool:
          types[i] = kBoolOid;
          values[i] = value.integer != 0 ? "t" : "f";
          break;
        case sql::Value::Type::kNull:
          types[i] = kTextOid;
          values[i] = nullptr;
          break;
      }
    }
    const std::string text = sql::InDialect(sql, kDialect);
    Result result;
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                          lengths.data(), formats.data(), 1) != 0) {
      result = AnswerWithin(conn_, deadline_, timedOut_);
    }
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Failed(result.get());
      return std::nullopt;
    }
    return RowsOf(result.get());
  }
  using sql::Connection::Exec;

  bool RunScript(const char* sql) override {
    const Result result = ExecWithin(conn_, sql, deadline_, timedOut_);
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK) return true;
    Failed(result.get());
    return false;
  }

  bool LockUntilCommit(std::int32_t space, std::string_view key) override {
    return Run("SELECT pg_advisory_xact_lock(CAST(?1 AS INTEGER), hashtext(?2))",
               {sql::Value::Int(space), sql::Value::Text(key)});
  }

 private:
  void Failed(const PGresult* result) {
    if (timedOut_) {
      Fail("the database did not answer within " + std::to_string(kCallDeadline.count() / 1000) + " s");
      passing_ = false;
      return;
    }
    Fail(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // A deadlock the database broke, or a serialization failure.
    passing_ = state != nullptr && (std::string_view(state) == "40P01" || std::string_view(state) == "40001");
  }

  static sql::Rows RowsOf(const PGresult* result) {
    sql::Rows rows;
    for (int row = 0; row < PQntuples(result); ++row) {
      rows.AddRow();
      for (int column = 0; column < PQnfields(result); ++column) {
        const char* bytes = PQgetvalue(result, row, column);
        const int size = PQgetlength(result, row, column);
        if (PQgetisnull(result, row, column)) {
          rows.AddNull();
          continue;
        }
        switch (PQftype(result, column)) {
          case kInt8Oid:
          case kInt4Oid:
          case kInt2Oid:
          case kBoolOid:
            rows.AddInt(BigEndian(bytes, size));
            break;
          default:
            rows.AddBytes(std::string(bytes, size));
        }
      }
    }
    const char* changed = PQcmdTuples(const_cast<PGresult*>(result));
    rows.SetChanged(changed != nullptr ? std::strtoull(changed, nullptr, 10) : 0);
    return rows;
  }

  PGconn* conn_;
  Deadline deadline_ = Deadline::max();
  bool timedOut_ = false;
};

// A few connections, each lent to one thread at a time.
class Pool {
 public:
  Pool(std::string url, std::vector<std::string> secrets)
      : url_(std::move(url)), secrets_(std::move(secrets)), hosts_(PostgresHostsOf(url_)) {}
  ~Pool() {
    for (PGconn* conn : idle_) PQfinish(conn);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, made when none is idle and fewer than kPoolSize exist;
  // null with `error` set when none can be had by `end`.
  PGconn* Acquire(Deadline end, std::string& error) {
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return !idle_.empty() || open_ < kPoolSize; };
      if (end == Deadline::max()) {
        available_.wait(lock, ready);
      } else if (!available_.wait_until(lock, end, ready)) {
        error = "no database connection became free within " + std::to_string(kDatabaseDeadline.count()) + " s";
        return nullptr;
      }
      if (!idle_.empty()) {
        PGconn* conn = idle_.back();
        idle_.pop_back();
        return conn;
      }
      ++open_;
    }
    PGconn* conn = Connect(end, error);
    if (conn == nullptr) Release(nullptr);
    return conn;
  }

  // Gives back a connection lent by Acquire; null: one that was lost.
  void Release(PGconn* conn) {
    bool timedOut = false;
    if (conn != nullptr && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
      ExecWithin(conn, "ROLLBACK", Clock::now() + std::chrono::seconds(1), timedOut);
    }
    const bool usable =
        conn != nullptr && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (!usable && conn != nullptr) PQfinish(conn);
    std::lock_guard lock(mutex_);
    if (usable) {
      idle_.push_back(conn);
    } else {
      --open_;
    }
    available_.notify_one();
  }

  // A new connection, made by `end`; null with `error` set otherwise.
  // With several servers (a primary and its replicas under a failover
  // manager), each is tried on its own with a share of the time left,
  // the one that took the last connection first: libpq would wait on
  // the first server it names, also when that machine is gone without a
  // word, for the whole deadline of every connection.
  PGconn* Connect(Deadline end, std::string& error) {
    if (hosts_.empty()) return ConnectTo(nullptr, end, error);
    const std::size_t count = hosts_.size();
    const std::size_t first = lastGoodHost_.load(std::memory_order_relaxed);
    std::string errors;
    for (std::size_t tried = 0; tried < count; ++tried) {
      const std::size_t index = (first + tried) % count;
      const auto left = end == Deadline::max() ? Clock::duration::max() : end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const Deadline hostEnd =
          end == Deadline::max() ? end : Clock::now() + left / static_cast<long>(count - tried);
      std::string hostError;
      if (PGconn* conn = ConnectTo(&hosts_[index], hostEnd, hostError)) {
        lastGoodHost_.store(index, std::memory_order_relaxed);
        return conn;
      }
      const PostgresHost& host = hosts_[index];
      errors += (errors.empty() ? "" : "; ") + (host.host.empty() ? host.hostaddr : host.host) +
                (host.port.empty() ? "" : ":" + host.port) + ": " + hostError;
    }
    error = errors.empty() ? "no database server could be tried before the deadline" : errors;
    return nullptr;
  }

  // A connection to `host` (null: as the URL says), made by `end`. Made
  // step by step, so that a server that accepts the connection and then
  // stalls cannot hold the caller past its deadline.
  PGconn* ConnectTo(const PostgresHost* host, Deadline end, std::string& error) {
    // Defaults first: what the URL says wins over them. A statement and a
    // TCP connection that stopped answering end within the deadline.
    static const std::string deadlineMs = std::to_string(kDatabaseDeadline.count() * 1000);
    static const std::string statementTimeout = "-c statement_timeout=" + deadlineMs;
    // The server's own keywords come after the URL's, and override them
    // (libpq takes an empty value as none given).
    const char* keywords[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "options", "application_name", "dbname",
                              "host", "hostaddr", "port", nullptr};
    const char* values[] = {"1", "5", "1", "3", deadlineMs.c_str(), statementTimeout.c_str(),
                            "jov-update-server", url_.c_str(), nullptr, nullptr, nullptr, nullptr};
    if (host != nullptr) {
      values[8] = host->host.c_str();
      values[9] = host->hostaddr.c_str();
      values[10] = host->port.c_str();
    } else {
      keywords[8] = nullptr;
    }
    PGconn* conn = PQconnectStartParams(keywords, values, 1);
    if (conn == nullptr) {
      error = "out of memory";
      return nullptr;
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
      pollfd socketWait{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = poll(&socketWait, 1, PollWait(end));
      if (ready == 0) {
        error = "the database did not accept a connection within " + std::to_string(kCallDeadline.count() / 1000) +
                " s";
        PQfinish(conn);
        return nullptr;
      }
      if (ready < 0 && errno != EINTR) break;
      state = PQconnectPoll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      error = Scrub(PQerrorMessage(conn));
      PQfinish(conn);
      return nullptr;
    }
    // CREATE ... IF NOT EXISTS and the like would print to standard error.
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    return conn;
  }

  std::string Scrub(std::string text) const { return Scrubbed(std::move(text), secrets_); }

 private:
  const std::string url_;
  const std::vector<std::string> secrets_;
  const std::vector<PostgresHost> hosts_;  // empty: the URL names one server
  std::atomic<std::size_t> lastGoodHost_{0};
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
};

class PostgresDatabase final : public sql::Database {
 public:
  PostgresDatabase(const std::string& url, std::vector<std::string> secrets) : pool_(url, std::move(secrets)) {}

  std::string_view Kind() const override { return "postgresql"; }

  // A connection found broken is made again once and the work run again;
  // so is a transaction the database gave up for a deadlock.
  bool Run(sql::CallMode mode, const std::function<bool(sql::Connection&)>& work, std::string& error) override {
    // A migration may take long on a large database, and waits for
    // another instance's: it alone has no deadline.
    const DatabaseCallTimer timer;
    const Deadline end = mode == sql::CallMode::kMigration ? Deadline::max() : DatabaseBudget::CallEnd(kCallDeadline);
    PGconn* conn = pool_.Acquire(end, error);
    if (conn == nullptr) return false;
    bool reconnected = false;
    int retries = 0;
    bool ok = false;
    for (;;) {
      PostgresConnection connection(conn);
      connection.SetDeadline(end);
      if (mode == sql::CallMode::kStatements) {
        ok = work(connection);
      } else {
        ok = connection.Run("BEGIN") &&
             (mode != sql::CallMode::kMigration ||
              (connection.Run("SET LOCAL statement_timeout = 0") && connection.Run(kMigrationLockSql))) &&
             work(connection) && connection.Run("COMMIT");
        if (!ok && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
          bool timedOut = false;
          ExecWithin(conn, "ROLLBACK", end, timedOut);
        }
      }
      if (ok) break;
      error = pool_.Scrub(connection.Error());
      // A server that did not answer in time is not tried again: the
      // request waiting for it gets its 503 within the deadline.
      if (PQstatus(conn) == CONNECTION_BAD && !reconnected && !connection.TimedOut()) {
        // The server restarted or the network dropped the connection. A
        // transaction on it was rolled back unless its COMMIT got through:
        // then its work is done again (a counter may count once more).
        reconnected = true;
        PQfinish(conn);
        conn = pool_.Connect(end, error);
        if (conn != nullptr) continue;
      } else if (connection.FailureIsPassing() && ++retries < 3) {
        continue;
      }
      break;
    }
    pool_.Release(conn);
    return ok;
  }

 private:
  Pool pool_;
};

}  // namespace

std::unique_ptr<Storage> OpenPostgresStorage(const std::string& url, std::string& error, StorageOpening opening) {
  const std::vector<std::string> secrets = SecretsOf(url);
  // Scrubbed too: the password may stand elsewhere in the URL as well.
  const std::string what = Scrubbed(RedactedPostgresUrl(url), secrets);
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
  if (options == nullptr) {
    error = what + ": " + Scrubbed(parseError != nullptr ? parseError : "not a valid URL", secrets);
    PQfreemem(parseError);
    return nullptr;
  }
  PQconninfoFree(options);
  return OpenSqlStorage(std::make_unique<PostgresDatabase>(url, secrets), what, error, opening);
}

}  // namespace jov_server
