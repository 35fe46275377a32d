#include "server/auth/token_throttle.h"

#include "server/auth/api_tokens.h"
#include "server/common/clock.h"

namespace jov_server {

namespace {

// Characters of a token's random part in its name: enough to tell one
// guessed-at token from the next, far too few to help a guesser.
constexpr std::size_t kPrefixCharacters = 4;

// "(" is in no serial, so these keys never meet a device's.
std::string PrefixAtAddress(std::string_view token, std::string_view address) {
  return TokenThrottleName(token) + " " + std::string(address);
}

}  // namespace

std::string TokenThrottleName(std::string_view token) {
  if (!LooksLikeApiToken(token)) return "(api token)";
  return "(api token " + std::string(token.substr(0, kApiTokenPrefix.size() + kPrefixCharacters)) + ")";
}

LoginGate TokenThrottle::Check(std::string_view token, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  const auto prefixLock = storage_.LockedUntilMs(ThrottleKind::kSerialAtAddress, PrefixAtAddress(token, address));
  if (!prefixLock) return LoginGate::kUnavailable;
  if (now < *prefixLock) return LoginGate::kLocked;
  if (address.empty()) return LoginGate::kOpen;
  const auto addressLock = storage_.LockedUntilMs(ThrottleKind::kAddress, address);
  if (!addressLock) return LoginGate::kUnavailable;
  return now < *addressLock ? LoginGate::kLocked : LoginGate::kOpen;
}

bool TokenThrottle::Failed(std::string_view token, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  return storage_.CountFailure(ThrottleKind::kSerialAtAddress, PrefixAtAddress(token, address), now, kPrefixPolicy) &&
         (address.empty() || storage_.CountFailure(ThrottleKind::kAddress, address, now, kAddressPolicy));
}

bool TokenThrottle::Succeeded(std::string_view token, std::string_view address) {
  return storage_.ClearFailures(ThrottleKind::kSerialAtAddress, PrefixAtAddress(token, address));
}

}  // namespace jov_server
