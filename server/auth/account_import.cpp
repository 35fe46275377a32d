/*
 * Reads a text list of accounts into memory, line by line, and passes it to the storage in one
 * SetAccounts call. Reading and checking finish before that call, so an error found in the file
 * returns while the storage is still untouched.
 */
#include "server/auth/account_import.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "server/auth/accounts.h"

namespace jov_server {

namespace {

// Strips "\r" as well because the file is opened in binary mode, where a line ending in CRLF keeps
// its "\r" after getline.
std::string_view Trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace

bool ImportAccountsFile(Storage& storage, const std::filesystem::path& textFile, std::size_t& imported,
                        std::string& error, const std::function<void(std::size_t)>& counted) {
  imported = 0;
  std::ifstream in(textFile, std::ios::binary);
  if (!in) {
    error = "cannot read " + textFile.string() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> accounts;
  std::set<std::string, std::less<>> serials;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const std::string_view trimmed = Trimmed(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::string where = textFile.string() + " line " + std::to_string(number) + ": ";
    // The line is already trimmed, so a blank found here has text on both sides: "A-1
    // \t$argon2id$x" gives the serial "A-1" and the hash "$argon2id$x".
    const std::size_t space = trimmed.find_first_of(" \t");
    if (space == std::string_view::npos) {
      error = where + "expected a serial number, a space and a password hash";
      return false;
    }
    const std::string_view serial = trimmed.substr(0, space);
    const std::string_view hash = Trimmed(trimmed.substr(space));
    if (!IsValidSerial(serial)) {
      error = where +
              "the serial number may hold only letters, digits, '-', '_' and '.' (at most 64, not starting "
              "with '.')";
      return false;
    }
    // A blank inside the hash means the line has a third field.
    if (!hash.starts_with("$argon2") || hash.find_first_of(" \t") != std::string_view::npos) {
      error = where + "not an Argon2 password hash";
      return false;
    }
    if (!serials.emplace(serial).second) {
      error = where + "serial number " + std::string(serial) + " is listed twice";
      return false;
    }
    accounts.emplace_back(serial, hash);
  }
  // getline stops the loop at the end of the file and on a read error alike. Without this check a
  // list cut short would be stored as if complete.
  if (in.bad()) {
    error = "cannot read " + textFile.string();
    return false;
  }
  // Runs before the write, so the callback has had its count even when SetAccounts then fails.
  if (counted) counted(accounts.size());
  if (!storage.SetAccounts(accounts)) {
    error = "cannot store the accounts in the " + std::string(storage.Kind()) + " database: " + storage.LastError();
    return false;
  }
  imported = accounts.size();
  return true;
}

}  // namespace jov_server
