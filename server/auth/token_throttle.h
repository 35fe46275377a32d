// Slows down guessing of API tokens where it happens, never for everyone:
// wrong tokens are counted per client address, and per client address and
// token prefix, so that guesses from one address slow that address only
// and a stranger guessing elsewhere never refuses a good token. The counts
// are the login throttle's (the database's, shared by the instances).
#pragma once

#include <string>
#include <string_view>

#include "server/auth/login_throttle.h"
#include "server/storage/storage.h"

namespace jov_server {

// What a presented token is counted under, besides its address: the first
// characters of a token of the "jovt_" form (so one address guessing at one
// token is slowed soon), or one name for any other text. Never the whole
// token: the throttle's records are not secret.
std::string TokenThrottleName(std::string_view token);

class TokenThrottle {
 public:
  // Per address and token prefix: slowed soon, as a serial at one address.
  static constexpr ThrottlePolicyMs kPrefixPolicy = LoginThrottle::kPairPolicy;
  // Per address, whatever the token: the address's count device logins
  // share (a bench of programs and devices behind one address is usual).
  static constexpr ThrottlePolicyMs kAddressPolicy = LoginThrottle::kAddressPolicy;

  explicit TokenThrottle(Storage& storage) : storage_(storage) {}

  // kUnavailable when the database cannot tell: an outage, never a refusal.
  LoginGate Check(std::string_view token, std::string_view address);
  // False when the database could not take it.
  bool Failed(std::string_view token, std::string_view address);
  // A good token clears its prefix's count at the address.
  bool Succeeded(std::string_view token, std::string_view address);

 private:
  Storage& storage_;
};

}  // namespace jov_server
