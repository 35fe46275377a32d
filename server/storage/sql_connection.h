// What the storage's queries need of a database, and all that the two
// back ends (sqlite_database.cpp, postgres_database.cpp) provide: a
// connection that runs one statement with bound parameters and reads its
// rows whole, and a way to run a call on one, in a transaction or not.
//
// The queries are written once, in the SQL both databases understand,
// with parameters ?1, ?2, ... and the word {insertion_order} (the column
// that orders rows made in the same second: SQLite's rowid, a sequence in
// PostgreSQL); each back end puts them in its own dialect (InDialect).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server::sql {

// One value bound to a parameter. Text and bytes are views: the value
// lives only for the statement it is bound to.
struct Value {
  enum class Type { kNull, kInt, kBool, kText, kBytes };

  static Value Text(std::string_view text) { return {Type::kText, 0, text}; }
  static Value Bytes(std::string_view bytes) { return {Type::kBytes, 0, bytes}; }
  static Value Int(std::int64_t value) { return {Type::kInt, value, {}}; }
  static Value Bool(bool value) { return {Type::kBool, value ? 1 : 0, {}}; }
  static Value NullText() { return {Type::kNull, 0, {}}; }
  static Value TextOrNull(const std::optional<std::string>& text) { return text ? Text(*text) : NullText(); }

  Type type;
  std::int64_t integer;  // kInt, and kBool as 0 or 1
  std::string_view bytes;  // kText and kBytes
};

// A statement's answer read whole: its rows, and how many rows it changed.
// Integers and booleans (as 0 or 1) are read with Int, text and bytes with
// Text.
class Rows {
 public:
  std::size_t Count() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  std::int64_t Int(std::size_t row, std::size_t column) const { return rows_[row][column].integer; }
  bool Bool(std::size_t row, std::size_t column) const { return Int(row, column) != 0; }
  const std::string& Text(std::size_t row, std::size_t column) const { return rows_[row][column].bytes; }  // "" for NULL
  bool IsNull(std::size_t row, std::size_t column) const { return rows_[row][column].null; }
  std::uint64_t Changed() const { return changed_; }

  // For the back ends, which fill it.
  void AddRow() { rows_.emplace_back(); }
  void AddNull() { rows_.back().push_back({true, 0, {}}); }
  void AddInt(std::int64_t value) { rows_.back().push_back({false, value, {}}); }
  void AddBytes(std::string bytes) { rows_.back().push_back({false, 0, std::move(bytes)}); }
  void SetChanged(std::uint64_t changed) { changed_ = changed; }

 private:
  struct Cell {
    bool null;
    std::int64_t integer;
    std::string bytes;
  };
  std::vector<std::vector<Cell>> rows_;
  std::uint64_t changed_ = 0;
};

// One connection, lent to one call on one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement: its rows, or none with Error() set.
  std::optional<Rows> Exec(const char* sql, std::initializer_list<Value> params = {}) {
    return Exec(sql, std::span<const Value>(params.begin(), params.size()));
  }
  virtual std::optional<Rows> Exec(const char* sql, std::span<const Value> params) = 0;
  bool Run(const char* sql, std::initializer_list<Value> params = {}) { return Exec(sql, params).has_value(); }
  // Several statements without parameters, as they are (a migration).
  virtual bool RunScript(const char* sql) = 0;
  // Within a transaction: waits until no other transaction, of any
  // instance, holds the lock (space, key) and holds it to the end.
  virtual bool LockUntilCommit(std::int32_t space, std::string_view key) = 0;

  // Records why the call fails, for the call's error; false.
  bool Fail(std::string text) {
    error_ = std::move(text);
    passing_ = false;
    return false;
  }
  const std::string& Error() const { return error_; }
  // Whether the last failure is one the database says running the call
  // again may mend (a deadlock it broke, a serialization failure).
  bool FailureIsPassing() const { return passing_; }

 protected:
  std::string error_;
  bool passing_ = false;
};

// How a call runs on its connection.
enum class CallMode {
  kStatements,   // each statement on its own
  kTransaction,  // one write transaction: what it reads cannot change before it writes
  kMigration,    // the transaction that brings the schema up to date, one instance at a time
};

// A database of one back end: its connections and how calls run on them.
class Database {
 public:
  virtual ~Database() = default;
  virtual std::string_view Kind() const = 0;  // "sqlite" or "postgresql"
  // Runs `work` on a connection. A back end may run it again after a
  // failure it knows to be passing (a connection made again, a deadlock),
  // so `work` starts from nothing each time. False with `error` set (the
  // database's words, never a password) when it fails.
  virtual bool Run(CallMode mode, const std::function<bool(Connection&)>& work, std::string& error) = 0;
};

// How a back end writes the shared statements.
struct Dialect {
  char parameterMark;               // '?' as written, '$' for PostgreSQL
  std::string_view insertionOrder;  // what {insertion_order} stands for
};

std::string InDialect(std::string_view sql, const Dialect& dialect);

}  // namespace jov_server::sql
