// Moves the accounts of the old text file (one "SERIAL HASH" line each,
// "#" comments and blank lines ignored) into a database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "server/storage/storage.h"

namespace jov_server {

// All the file's accounts, added or replacing those of the same serial, or
// none: a malformed line (named in `error`) or a failed write imports
// nothing.
bool ImportAccountsFile(Storage& storage, const std::filesystem::path& textFile, std::size_t& imported,
                        std::string& error);

}  // namespace jov_server
