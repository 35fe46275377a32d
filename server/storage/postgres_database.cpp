#include "server/storage/postgres_database.h"

#include <libpq-fe.h>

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
    const Result result(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                                     values.data(), lengths.data(), formats.data(), 1));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Failed(result.get());
      return std::nullopt;
    }
    return RowsOf(result.get());
  }
  using sql::Connection::Exec;

  bool RunScript(const char* sql) override {
    const Result result(PQexec(conn_, sql));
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
};

// A few connections, each lent to one thread at a time.
class Pool {
 public:
  Pool(std::string url, std::vector<std::string> secrets) : url_(std::move(url)), secrets_(std::move(secrets)) {}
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
      if (!available_.wait_for(lock, kDatabaseDeadline, [&] { return !idle_.empty() || open_ < kPoolSize; })) {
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
    PGconn* conn = Connect(error);
    if (conn == nullptr) {
      std::lock_guard lock(mutex_);
      --open_;
      available_.notify_one();
    }
    return conn;
  }

  void Release(PGconn* conn) {
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
      Result(PQexec(conn, "ROLLBACK"));
    }
    const bool usable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (!usable) PQfinish(conn);
    std::lock_guard lock(mutex_);
    if (usable) {
      idle_.push_back(conn);
    } else {
      --open_;
    }
    available_.notify_one();
  }

  std::string Scrub(std::string text) const { return Scrubbed(std::move(text), secrets_); }

 private:
  PGconn* Connect(std::string& error) {
    // Defaults first: what the URL says wins over them. A stalled server
    // or a dead link ends a connection attempt, a statement and a
    // connection that stopped answering within the deadline.
    static const std::string deadlineSeconds = std::to_string(kDatabaseDeadline.count());
    static const std::string deadlineMs = std::to_string(kDatabaseDeadline.count() * 1000);
    static const std::string statementTimeout = "-c statement_timeout=" + deadlineMs;
    const char* const keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                    "keepalives_count", "tcp_user_timeout", "options", "application_name",
                                    "dbname", nullptr};
    const char* const values[] = {deadlineSeconds.c_str(), "1", "5", "1", "3", deadlineMs.c_str(),
                                  statementTimeout.c_str(), "jov-update-server", url_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr) {
      error = "out of memory";
      return nullptr;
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

  const std::string url_;
  const std::vector<std::string> secrets_;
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
    PGconn* conn = pool_.Acquire(error);
    if (conn == nullptr) return false;
    bool reconnected = false;
    int retries = 0;
    bool ok = false;
    for (;;) {
      PostgresConnection connection(conn);
      if (mode == sql::CallMode::kStatements) {
        ok = work(connection);
      } else {
        // A migration may take long on a large database, and waits for
        // another instance's: it alone has no statement deadline.
        ok = connection.Run("BEGIN") &&
             (mode != sql::CallMode::kMigration ||
              (connection.Run("SET LOCAL statement_timeout = 0") && connection.Run(kMigrationLockSql))) &&
             work(connection) && connection.Run("COMMIT");
        if (!ok && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
          Result(PQexec(conn, "ROLLBACK"));
        }
      }
      if (ok) break;
      std::string why = connection.Error();
      if (PQstatus(conn) == CONNECTION_BAD && !reconnected) {
        // The server restarted or the network dropped the connection. A
        // transaction on it was rolled back unless its COMMIT got through:
        // then its work is done again (a counter may count once more).
        reconnected = true;
        PQreset(conn);
        if (PQstatus(conn) == CONNECTION_OK) {
          PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
          continue;
        }
        why = PQerrorMessage(conn);
      } else if (connection.FailureIsPassing() && ++retries < 3) {
        continue;
      }
      error = pool_.Scrub(why);
      break;
    }
    pool_.Release(conn);
    return ok;
  }

 private:
  Pool pool_;
};

}  // namespace

std::unique_ptr<Storage> OpenPostgresStorage(const std::string& url, std::string& error) {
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
  return OpenSqlStorage(std::make_unique<PostgresDatabase>(url, secrets), what, error);
}

}  // namespace jov_server
