// The PostgreSQL back end on libpq, for several server machines sharing
// one database: a few pooled connections, each used by one thread at a
// time; every read-modify-write is atomic across all the servers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace jov_server {

// Connects to the URL ("postgresql://..." or "postgres://...") and brings
// the schema up to date. No message ever holds the URL's password.
std::unique_ptr<Storage> OpenPostgresStorage(const std::string& url, std::string& error, StorageOpening opening);

}  // namespace jov_server
