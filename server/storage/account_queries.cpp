// Tables accounts and settings.
#include "server/storage/sql_storage_class.h"

#include "server/common/clock.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

bool SqlStorage::SetAccounts(const std::vector<std::pair<std::string, std::string>>& serialHashes) {
  // Taken once, so that all accounts set by one call carry the same time.
  const std::int64_t now = UnixSeconds();
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    for (const auto& [serial, hash] : serialHashes) {
      // An existing serial gets the new hash instead of an error; if a serial is listed twice, the
      // later pair wins. The first statement that fails ends the loop.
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

// Deleting a serial that has no row is not an error in SQL.
bool SqlStorage::RemoveAccount(std::string_view serial) {
  return Statement("DELETE FROM accounts WHERE serial = ?1", {Value::Text(serial)});
}

std::optional<std::uint64_t> SqlStorage::AccountCount() {
  const auto count = Integer("SELECT count(*) FROM accounts");
  // A failed query stays distinct from a count of zero.
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

bool SqlStorage::SetSetting(std::string_view name, std::string_view value) {
  return Statement(
      "INSERT INTO settings (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {Value::Text(name), Value::Text(value)});
}

// The status page relies on the difference between none, which it answers as an unavailable
// database, and empty, which it takes as not set.
std::optional<std::string> SqlStorage::Setting(std::string_view name) {
  return TextOrEmpty("SELECT value FROM settings WHERE name = ?1", {Value::Text(name)});
}

}  // namespace jov_server
