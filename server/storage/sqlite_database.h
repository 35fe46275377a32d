// The SQLite back end: one file on one machine, shared by every server
// process there (WAL, a busy timeout), readable by its owner only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server/storage/storage.h"

namespace jov_server {

// Opens the file, making it when missing, and brings its schema up to
// date. A file that is not an SQLite database (the old accounts text file)
// is refused with the command that imports it.
std::unique_ptr<Storage> OpenSqliteStorage(const std::filesystem::path& path, std::string& error,
                                           StorageOpening opening);

}  // namespace jov_server
