/*
 * Checks and sets the passwords of devices and operators. A check fetches the stored hash from the
 * storage, puts a dummy hash in its place when there is none, and lets PasswordMatches do the
 * costly Argon2 work under a limit shared by the whole process. Setting a password goes the other
 * way: names and roles are checked first, HashNewPassword makes the hash, and the storage saves
 * it.
 */
#include "server/auth/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <semaphore>
#include <thread>

#include "server/common/clock.h"

namespace jov_server {

namespace {

// These limits apply to new hashes. The text crypto_pwhash_str makes carries its own limits, so
// hashes stored under other values still verify after a change here.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// Hashes 32 random bytes that are not handed out, which gives a hash with the usual cost and no
// known password. The result is empty when libsodium cannot get the memory.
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
  // crypto_pwhash_STRBYTES counts the terminating zero, so a text of that length or longer cannot
  // be a hash libsodium made.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // A check takes a tenth of a second of processor time and 64 MiB: no
  // more run at once than there are cores, however many threads ask.
  static std::counting_semaphore<1024> checking(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 1024u)));
  // The semaphore is made on the first call and shared by all later ones. hardware_concurrency may
  // return 0 when the number is unknown; the clamp turns that into one slot, as with none this
  // line would block forever. Nothing between acquire and release throws or returns early, so the
  // slot is given back.
  checking.acquire();
  const bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  checking.release();
  return matches;
}

Accounts::Accounts(Storage& storage) : storage_(storage) {
  // sodium_init returns 1 when the library was initialised before, so a negative result alone
  // means failure.
  if (sodium_init() < 0) return;  // Verify then refuses everybody
  dummyHash_ = RandomHash();
}

LoginCheck Accounts::Verify(std::string_view serial, std::string_view password, std::string* stamp) {
  const std::optional<std::string> stored = storage_.AccountHash(serial);
  // No value means the storage could not answer, while an empty string means the serial has no
  // account. Mixing them up would tell a device during an outage that its password is wrong.
  if (!stored) return LoginCheck::kUnavailable;
  const bool known = !stored->empty();
  const std::string& hash = known ? *stored : dummyHash_;
  // Empty here means that the serial is unknown and no dummy hash could be made.
  if (hash.empty()) return LoginCheck::kRefused;
  checks_.fetch_add(1);
  const bool match = PasswordMatches(hash, password);
  if (known && match && stamp != nullptr) *stamp = hash;
  // The match alone is not enough: for an unknown serial it speaks of the dummy hash, so `known`
  // has to hold too.
  return known && match ? LoginCheck::kGood : LoginCheck::kRefused;
}

LoginCheck Accounts::VerifyOperator(std::string_view name, std::string_view password, std::string* role) {
  const std::optional<std::optional<OperatorRecord>> stored = storage_.FindOperator(name);
  // The outer optional is empty when the storage could not answer, the inner one when there is no
  // operator of that name.
  if (!stored) return LoginCheck::kUnavailable;
  const bool known = stored->has_value();
  // An unknown name costs a check too, so the time does not tell names.
  const std::string& hash = known ? (*stored)->hash : dummyHash_;
  if (hash.empty()) return LoginCheck::kRefused;
  checks_.fetch_add(1);
  const bool match = PasswordMatches(hash, password);
  if (known && match && role != nullptr) *role = (*stored)->role;
  return known && match ? LoginCheck::kGood : LoginCheck::kRefused;
}

std::optional<std::string> Accounts::StampOf(std::string_view serial) { return storage_.AccountHash(serial); }

// The length is counted in bytes: seven ASCII letters are refused, while four letters of two UTF-8
// bytes each pass. `hash` is written on success alone.
bool HashNewPassword(std::string_view password, std::string& hash, std::string& error) {
  if (password.size() < kMinPasswordBytes) {
    error = "the password is shorter than " + std::to_string(kMinPasswordBytes) + " characters";
    return false;
  }
  // Needed here too, since a password can be set without an Accounts object, whose constructor
  // also initialises the library.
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
  // Comes after the serial check, so a bad serial fails without the cost of a hash.
  if (!HashNewPassword(password, hash, error)) return false;
  if (!storage.SetAccount(serial, hash)) {
    error = "cannot save the account: " + storage.LastError();
    return false;
  }
  return true;
}

bool SetAccountPassword(const std::string& where, std::string_view serial, std::string_view password,
                        std::string& error) {
  // The storage is open for this one call and is released on return. A null result skips the
  // second half below and returns false.
  std::unique_ptr<Storage> storage = OpenStorage(where, error);
  return storage && SetAccountPassword(*storage, serial, password, error);
}

bool IsValidOperatorName(std::string_view name) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they are below
  // 0x20, as positive ones above 0x7F. The colon is barred because Basic authentication splits
  // name and password at the first one.
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F && c != ':'; });
}

bool IsOperatorRole(std::string_view role) { return role == "viewer" || role == "operator"; }

bool SetOperatorPassword(Storage& storage, std::string_view name, std::string_view role, std::string_view password,
                         std::string& error) {
  if (!IsValidOperatorName(name)) {
    error = "an operator's name is 1 to 64 visible ASCII characters without ':'";
    return false;
  }
  if (!IsOperatorRole(role)) {
    error = "an operator's role is viewer or operator";
    return false;
  }
  std::string hash;
  if (!HashNewPassword(password, hash, error)) return false;
  if (!storage.SetOperator({std::string(name), std::string(role), hash, UnixSeconds()})) {
    error = "cannot save the operator: " + storage.LastError();
    return false;
  }
  return true;
}

bool SetAdminPassword(Storage& storage, std::string_view password, std::string& error) {
  const std::optional<std::optional<OperatorRecord>> admin = storage.FindOperator(kAdminOperator);
  if (!admin) {
    error = "cannot read the operators: " + storage.LastError();
    return false;
  }
  // SetOperatorPassword replaces the role along with the password, so the present role is read
  // first and passed back: an admin who is a viewer stays one.
  return SetOperatorPassword(storage, kAdminOperator, *admin ? (*admin)->role : std::string("operator"), password,
                             error);
}

}  // namespace jov_server
