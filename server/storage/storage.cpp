/*
 * Picks the back end by the text's prefix alone: non-empty text that is no PostgreSQL URL goes to
 * SQLite.
 */
#include "server/storage/storage.h"

#include "server/storage/postgres_database.h"
#include "server/storage/sqlite_database.h"

namespace jov_server {

bool IsPostgresUrl(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Storage> OpenStorage(const std::string& where, std::string& error, StorageOpening opening) {
  // Tested first, as empty text would otherwise fall through to SQLite.
  if (where.empty()) {
    error = "no database given (an SQLite file or a postgresql:// URL)";
    return nullptr;
  }
  if (IsPostgresUrl(where)) return OpenPostgresStorage(where, error, opening);
  return OpenSqliteStorage(where, error, opening);
}

}  // namespace jov_server
