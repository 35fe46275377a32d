// The device accounts: serial number -> the libsodium crypto_pwhash_str
// (Argon2id) hash of its password, kept in the service's database so that
// every instance sees accounts added or changed while it runs. No password
// is ever kept in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/common/serial_number.h"
#include "server/storage/storage.h"

namespace jov_server {

enum class LoginCheck { kGood, kRefused, kUnavailable };

class Accounts {
 public:
  explicit Accounts(Storage& storage);

  // kGood when the serial is known and the password is its own;
  // kUnavailable when the database cannot be asked (the device is told to
  // try again, not that its password is wrong). An unknown serial costs
  // the same hash verification as a known one, so the answer time does not
  // tell which serials exist. `stamp` gets the hash the password matched,
  // which tells later whether the account is still the same.
  LoginCheck Verify(std::string_view serial, std::string_view password, std::string* stamp = nullptr);

  // The same for an operator of the status page, by name; `role` gets its
  // role when the password is good.
  LoginCheck VerifyOperator(std::string_view name, std::string_view password, std::string* role = nullptr);

  // The account's password hash now, "" when it has none (a session whose
  // stamp differs belongs to a removed account or an old password); none
  // when the database cannot be asked.
  std::optional<std::string> StampOf(std::string_view serial);

  // Password hashes checked so far (what a guesser costs the server).
  std::uint64_t Checks() const { return checks_.load(); }

 private:
  Storage& storage_;
  std::string dummyHash_;
  std::atomic<std::uint64_t> checks_{0};
};

// The shortest password add-account takes, in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;

// The Argon2id hash of a password to be stored; false with a message when
// it is shorter than kMinPasswordBytes or cannot be hashed.
bool HashNewPassword(std::string_view password, std::string& hash, std::string& error);

// Whether `password` matches the stored `hash`.
bool PasswordMatches(const std::string& hash, std::string_view password);

// Adds the account or replaces its password.
bool SetAccountPassword(Storage& storage, std::string_view serial, std::string_view password, std::string& error);
// The same on the database named as for serve --database.
bool SetAccountPassword(const std::string& where, std::string_view serial, std::string_view password,
                        std::string& error);

// The setting that held the status page's admin password hash before
// there were operators (migration 4 made it the operator "admin").
inline constexpr const char* kAdminPasswordSetting = "admin_password_hash";

// Operators' names are Basic authentication's user names: 1 to 64
// visible ASCII characters, no ':'. Their roles: viewer, operator.
inline constexpr const char* kAdminOperator = "admin";
bool IsValidOperatorName(std::string_view name);
bool IsOperatorRole(std::string_view role);

// Adds the operator or replaces its role and password.
bool SetOperatorPassword(Storage& storage, std::string_view name, std::string_view role, std::string_view password,
                         std::string& error);

// Sets the password of the operator "admin", made with the role operator
// when missing (what set-admin-password did before there were operators).
bool SetAdminPassword(Storage& storage, std::string_view password, std::string& error);

}  // namespace jov_server
