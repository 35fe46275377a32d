#include "server/storage/storage.h"

#include "server/storage/postgres_database.h"
#include "server/storage/sqlite_database.h"

namespace jov_server {

bool IsPostgresUrl(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Storage> OpenStorage(const std::string& where, std::string& error) {
  if (where.empty()) {
    error = "no database given (an SQLite file or a postgresql:// URL)";
    return nullptr;
  }
  if (IsPostgresUrl(where)) return OpenPostgresStorage(where, error);
  return OpenSqliteStorage(where, error);
}

}  // namespace jov_server
