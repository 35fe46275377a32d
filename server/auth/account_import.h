// Moves the accounts of the old text file (one "SERIAL HASH" line each,
// "#" comments and blank lines ignored) into a database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "server/storage/storage.h"

namespace jov_server {

// All the file's accounts, added or replacing those of the same serial, or
// none: a malformed line (named in `error`) or a failed write imports
// nothing. `counted`, when given, is told how many accounts the file holds
// before they are written (the command's audit entry names the count).
bool ImportAccountsFile(Storage& storage, const std::filesystem::path& textFile, std::size_t& imported,
                        std::string& error, const std::function<void(std::size_t)>& counted = {});

}  // namespace jov_server
