/*
 * Checks serial numbers and passwords against a text file of libsodium password hashes, and sets
 * passwords in such a file. Load parses the whole file into a new map and installs it only when
 * every line is valid. Verify and StampOf first compare the file's size and modification time with
 * the remembered ones, so an edit takes effect without a restart. mutex_ guards the map and those
 * remembered values, but is not held while the file is read or a password is hashed.
 * SetAccountPassword touches no loaded Accounts: it renames a new file into place, which the next
 * Verify picks up.
 */
#include "server/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "server/request_log.h"

namespace jov_server {

namespace {

constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// getline leaves the '\r' of a CRLF line end in place; untrimmed, it would become part of the
// hash.
std::string Trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : line.substr(first);
}

bool IsCommentOrBlank(const std::string& trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

// Splits "SERIAL HASH"; false when the line is not of that form.
bool SplitAccountLine(const std::string& trimmed, std::string& serial, std::string& hash) {
  const std::size_t space = trimmed.find_first_of(" \t");
  if (space == std::string::npos) return false;
  serial = trimmed.substr(0, space);
  // Spaces and tabs in any number separate the two, and the hash is all the rest. Callers trim
  // first, as a leading blank would give an empty serial.
  const std::size_t hashStart = trimmed.find_first_not_of(" \t", space);
  if (hashStart == std::string::npos) return false;
  hash = trimmed.substr(hashStart);
  return true;
}

bool ReadLines(const std::filesystem::path& file, std::vector<std::string>& lines, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read the accounts file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) {
    error = "cannot read the accounts file " + file.string();
    return false;
  }
  return true;
}

// Hashes 32 random bytes that are then forgotten, at the same cost limits as a real password.
// Returns an empty string when there is not enough memory.
std::string RandomHash() {
  unsigned char secret[32];
  randombytes_buf(secret, sizeof secret);
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, reinterpret_cast<const char*>(secret), sizeof secret, kOpsLimit, kMemLimit) != 0) {
    return {};
  }
  return hash;
}

}  // namespace

// Accepts 1 to 64 ASCII characters. Blanks, line breaks and '#' are excluded, so a valid serial
// can neither split an account line nor turn it into a comment.
bool IsValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64 || serial.front() == '.') return false;
  for (const char c : serial) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Accounts::Accounts(std::filesystem::path file) : file_(std::move(file)) {
  if (sodium_init() < 0) return;  // Verify then refuses everybody
  dummyHash_ = RandomHash();
}

bool Accounts::Load(std::string& error) {
  // Taken before the file is read: if the file changes in between, the remembered size and time
  // are the older ones and the next check loads it again.
  struct stat info {};
  if (stat(file_.c_str(), &info) != 0) {
    error = "cannot read the accounts file " + file_.string() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> lines;
  if (!ReadLines(file_, lines, error)) return false;

  std::map<std::string, std::string, std::less<>> hashes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string trimmed = Trimmed(lines[i]);
    if (IsCommentOrBlank(trimmed)) continue;
    std::string serial;
    std::string hash;
    const std::string where = file_.string() + " line " + std::to_string(i + 1) + ": ";
    if (!SplitAccountLine(trimmed, serial, hash)) {
      error = where + "expected a serial number, a space and a password hash";
      return false;
    }
    if (!IsValidSerial(serial)) {
      error = where + "the serial number may hold only letters, digits, '-', '_' and '.'";
      return false;
    }
    // Only -1, a string that is no usable hash, refuses the line. A valid hash made with other
    // cost limits gives 1 and still loads, so changing the limits does not shut out existing
    // accounts.
    if (hash.size() >= crypto_pwhash_STRBYTES ||
        crypto_pwhash_str_needs_rehash(hash.c_str(), kOpsLimit, kMemLimit) == -1) {
      error = where + "not a password hash (add accounts with the add-account command)";
      return false;
    }
    if (!hashes.emplace(serial, hash).second) {
      error = where + "serial number " + serial + " is listed twice";
      return false;
    }
  }

  std::lock_guard lock(mutex_);
  hashes_ = std::move(hashes);
  loadedMtime_ = info.st_mtim;
  loadedSize_ = info.st_size;
  return true;
}

void Accounts::ReloadIfChanged() {
  struct stat info {};
  // A file that is missing for the moment leaves the loaded accounts in force.
  if (stat(file_.c_str(), &info) != 0) return;
  {
    // The lock ends with this block because Load takes mutex_ itself.
    std::lock_guard lock(mutex_);
    if (info.st_size == loadedSize_ && info.st_mtim.tv_sec == loadedMtime_.tv_sec &&
        info.st_mtim.tv_nsec == loadedMtime_.tv_nsec) {
      return;
    }
  }
  std::string error;
  if (!Load(error)) {
    LogMessage("keeping the accounts loaded before: " + error);
    // Do not try again until the file changes once more.
    std::lock_guard lock(mutex_);
    loadedMtime_ = info.st_mtim;
    loadedSize_ = info.st_size;
  }
}

bool Accounts::Verify(std::string_view serial, std::string_view password, std::string* stamp) {
  ReloadIfChanged();
  std::string hash;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = hashes_.find(serial);
    known = found != hashes_.end();
    // An unknown serial is checked against the dummy hash, so it costs a full password hash like a
    // known one and the response time does not tell which serials exist.
    hash = known ? found->second : dummyHash_;
  }
  if (hash.empty()) return false;
  checks_.fetch_add(1);
  const bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  if (known && match && stamp != nullptr) *stamp = hash;
  return known && match;
}

// The stamp is the stored hash, or empty for an unknown serial. Every hash gets a new salt, so
// setting even the same password again makes it differ from a stamp Verify gave out earlier.
std::string Accounts::StampOf(std::string_view serial) {
  ReloadIfChanged();
  std::lock_guard lock(mutex_);
  const auto found = hashes_.find(serial);
  return found == hashes_.end() ? std::string() : found->second;
}

std::size_t Accounts::Count() {
  std::lock_guard lock(mutex_);
  return hashes_.size();
}

// Rewrites the file line by line: comments and other accounts keep their text and place, a line
// with this serial is replaced, and a new serial goes at the end.
bool SetAccountPassword(const std::filesystem::path& file, std::string_view serial, std::string_view password,
                        std::string& error) {
  if (!IsValidSerial(serial)) {
    error = "the serial number may hold only letters, digits, '-', '_' and '.' (at most 64, not starting with '.')";
    return false;
  }
  if (password.size() < kMinPasswordBytes) {
    error = "the password is shorter than " + std::to_string(kMinPasswordBytes) + " characters";
    return false;
  }
  if (sodium_init() < 0) {
    error = "libsodium cannot be initialised";
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    error = "not enough memory to hash the password";
    return false;
  }

  std::vector<std::string> lines;
  std::error_code existsError;
  if (std::filesystem::exists(file, existsError)) {
    if (!ReadLines(file, lines, error)) return false;
  } else {
    lines.push_back("# jov-update-server accounts: serial number, a space, password hash (crypto_pwhash_str)");
  }
  const std::string newLine = std::string(serial) + " " + hash;
  bool replaced = false;
  for (std::string& line : lines) {
    std::string lineSerial;
    std::string lineHash;
    const std::string trimmed = Trimmed(line);
    if (!IsCommentOrBlank(trimmed) && SplitAccountLine(trimmed, lineSerial, lineHash) && lineSerial == serial) {
      line = newLine;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(newLine);

  std::ostringstream text;
  for (const std::string& line : lines) text << line << '\n';
  const std::string content = text.str();

  // The temporary must lie in the target's own folder, since rename cannot cross file systems. For
  // "accounts" it is "./.accounts.XXXXXX".
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write beside " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    // A short write continues where it stopped and EINTR is retried; a return of 0 counts as
    // failure, so the loop cannot spin.
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the file's name does not come to stand for content that
  // never reached the disk.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so that it runs even when ok is already false.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
    error = "cannot write the accounts file " + file.string() + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace jov_server
