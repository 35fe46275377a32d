// A database for one storage test on either back end: an SQLite file in a
// folder of its own, or a PostgreSQL database of its own on the cluster of
// scripts/postgres-scratch (named by JOV_TEST_POSTGRES_URL), dropped at
// the end, so that tests can run side by side on one cluster.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace storage_testing {

namespace fs = std::filesystem;

enum class Backend { kSqlite, kPostgres };

inline std::string PostgresAdminUrl() {
  const char* url = getenv("JOV_TEST_POSTGRES_URL");
  return url != nullptr ? url : "";
}

// The URL with another database name in its path.
inline std::string WithDatabase(const std::string& url, const std::string& name) {
  const std::size_t authority = url.find("://") + 3;
  const std::size_t path = std::min(url.find_first_of("/?", authority), url.size());
  const std::size_t rest = std::min(url.find('?', path), url.size());
  return url.substr(0, path) + "/" + name + url.substr(rest);
}

inline std::string RandomHex(std::size_t digits) {
  std::random_device random;
  std::string text;
  while (text.size() < digits) text += "0123456789abcdef"[random() % 16];
  return text;
}

inline fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "jov-storage-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

// Statements straight to PostgreSQL, past the storage.
inline bool PostgresExec(const std::string& url, const std::string& sql, std::string* error = nullptr) {
  PGconn* conn = PQconnectdb(url.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, sql.c_str());
    ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
  }
  if (!ok && error != nullptr) *error = PQerrorMessage(conn);
  PQfinish(conn);
  return ok;
}

class ScratchDatabase {
 public:
  explicit ScratchDatabase(Backend backend) : backend_(backend) {
    if (backend == Backend::kSqlite) {
      folder_ = MakeTempFolder();
      where_ = (folder_ / "state.db").string();
      return;
    }
    admin_ = PostgresAdminUrl();
    if (admin_.empty()) return;
    name_ = "jov_test_" + RandomHex(16);
    std::string error;
    // The name is ours (hex digits), not outside input.
    if (!PostgresExec(admin_, "CREATE DATABASE \"" + name_ + "\" TEMPLATE template0", &error)) {
      ADD_FAILURE() << "cannot make a test database: " << error;
      name_.clear();
      return;
    }
    where_ = WithDatabase(admin_, name_);
  }
  ~ScratchDatabase() {
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
    if (!name_.empty()) PostgresExec(admin_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Empty when PostgreSQL is wanted and not there.
  const std::string& Where() const { return where_; }
  const fs::path& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  const std::string& AdminUrl() const { return admin_; }

  bool Exec(const std::string& sql) {
    if (backend_ == Backend::kPostgres) return PostgresExec(where_, sql);
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(where_.c_str(), &db) == SQLITE_OK;
    if (ok) ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }

 private:
  Backend backend_;
  fs::path folder_;
  std::string admin_;
  std::string name_;
  std::string where_;
};

inline std::string MissingPostgresMessage() {
  return "JOV_TEST_POSTGRES_URL is not set: the PostgreSQL cases need a cluster (ctest starts one with "
         "scripts/postgres-scratch)";
}

inline std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "sqlite" : "postgresql";
}

// One integer a query gives, straight from the database.
inline std::optional<long long> QueryInteger(Backend backend, const std::string& where, const char* sql) {
  std::optional<long long> value;
  if (backend == Backend::kPostgres) {
    PGconn* conn = PQconnectdb(where.c_str());
    PGresult* result = PQexec(conn, sql);
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) value = std::atoll(PQgetvalue(result, 0, 0));
    PQclear(result);
    PQfinish(conn);
    return value;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open(where.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

}  // namespace storage_testing
