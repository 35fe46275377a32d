// The server's storage written once over a database of either back end:
// every query, transaction and migration is here and nowhere else.
#pragma once

#include <memory>
#include <string>

#include "server/storage/sql_connection.h"
#include "server/storage/storage.h"

namespace jov_server {

// The storage on `database`, its schema made or brought up to date; none
// with `error` set (`what` names the database) when that fails or the
// database comes from a newer server.
std::unique_ptr<Storage> OpenSqlStorage(std::unique_ptr<sql::Database> database, const std::string& what,
                                        std::string& error, StorageOpening opening);

}  // namespace jov_server
