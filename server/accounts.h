// The device accounts: a text file with one line per device, its serial
// number, one space, and the libsodium crypto_pwhash_str hash of its
// password. Lines starting with "#" and blank lines are ignored. No
// password is ever kept in the clear.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace jov_server {

// Serial numbers become folder names of the log store: letters, digits,
// "-", "_" and ".", at most 64, not starting with ".".
bool IsValidSerial(std::string_view serial);

class Accounts {
 public:
  explicit Accounts(std::filesystem::path file);

  // Reads the file; false with a message when it cannot be read or holds a
  // malformed line. The accounts known before stay in force then.
  bool Load(std::string& error);

  // True when the serial is known and the password is its own. An unknown
  // serial costs the same hash verification as a known one, so the answer
  // time does not tell which serials exist. Reloads the file first when it
  // changed on disk (accounts added while the server runs).
  // `stamp` gets the hash the password matched, which tells later whether
  // the account is still the same (see StampOf).
  bool Verify(std::string_view serial, std::string_view password, std::string* stamp = nullptr);

  // The account's password hash now, or empty when it has none: a session
  // whose stamp differs belongs to a removed account or an old password.
  std::string StampOf(std::string_view serial);

  std::size_t Count();

  // Password hashes checked so far (what a guesser costs the server).
  std::uint64_t Checks() const { return checks_.load(); }

 private:
  void ReloadIfChanged();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> hashes_;
  struct timespec loadedMtime_ {};
  off_t loadedSize_ = -1;
  std::string dummyHash_;
  std::atomic<std::uint64_t> checks_{0};
};

// The shortest password add-account takes, in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;

// Adds the account or replaces its password, rewriting the file through a
// temporary file and a rename, readable by its owner only. Passwords
// shorter than kMinPasswordBytes are refused.
bool SetAccountPassword(const std::filesystem::path& file, std::string_view serial, std::string_view password,
                        std::string& error);

}  // namespace jov_server
