#include "server/auth/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <semaphore>
#include <thread>

namespace jov_server {

namespace {

constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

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

bool PasswordMatches(const std::string& hash, std::string_view password) {
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // A check takes a tenth of a second of processor time and 64 MiB: no
  // more run at once than there are cores, however many threads ask.
  static std::counting_semaphore<1024> checking(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 1024u)));
  checking.acquire();
  const bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  checking.release();
  return matches;
}

Accounts::Accounts(Storage& storage) : storage_(storage) {
  if (sodium_init() < 0) return;  // Verify then refuses everybody
  dummyHash_ = RandomHash();
}

LoginCheck Accounts::Verify(std::string_view serial, std::string_view password, std::string* stamp) {
  const std::optional<std::string> stored = storage_.AccountHash(serial);
  if (!stored) return LoginCheck::kUnavailable;
  const bool known = !stored->empty();
  const std::string& hash = known ? *stored : dummyHash_;
  if (hash.empty()) return LoginCheck::kRefused;
  checks_.fetch_add(1);
  const bool match = PasswordMatches(hash, password);
  if (known && match && stamp != nullptr) *stamp = hash;
  return known && match ? LoginCheck::kGood : LoginCheck::kRefused;
}

std::optional<std::string> Accounts::StampOf(std::string_view serial) { return storage_.AccountHash(serial); }

bool HashNewPassword(std::string_view password, std::string& hash, std::string& error) {
  if (password.size() < kMinPasswordBytes) {
    error = "the password is shorter than " + std::to_string(kMinPasswordBytes) + " characters";
    return false;
  }
  if (sodium_init() < 0) {
    error = "libsodium cannot be initialised";
    return false;
  }
  char text[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(text, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    error = "not enough memory to hash the password";
    return false;
  }
  hash = text;
  return true;
}

bool SetAccountPassword(Storage& storage, std::string_view serial, std::string_view password, std::string& error) {
  if (!IsValidSerial(serial)) {
    error = "the serial number may hold only letters, digits, '-', '_' and '.' (at most 64, not starting with '.')";
    return false;
  }
  std::string hash;
  if (!HashNewPassword(password, hash, error)) return false;
  if (!storage.SetAccount(serial, hash)) {
    error = "cannot save the account: " + storage.LastError();
    return false;
  }
  return true;
}

bool SetAccountPassword(const std::string& where, std::string_view serial, std::string_view password,
                        std::string& error) {
  std::unique_ptr<Storage> storage = OpenStorage(where, error);
  return storage && SetAccountPassword(*storage, serial, password, error);
}

bool SetAdminPassword(Storage& storage, std::string_view password, std::string& error) {
  std::string hash;
  if (!HashNewPassword(password, hash, error)) return false;
  if (!storage.SetSetting(kAdminPasswordSetting, hash)) {
    error = "cannot save the admin password: " + storage.LastError();
    return false;
  }
  return true;
}

}  // namespace jov_server
