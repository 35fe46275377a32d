#include "server/auth/login_throttle.h"

#include "server/common/clock.h"

namespace jov_server {

std::string_view ThrottledAddress(std::string_view peer) {
  const bool loopback = peer.substr(0, 4) == "127." || peer == "::1" || peer.substr(0, 14) == "::ffff:127.0.0";
  return loopback ? std::string_view() : peer;
}

LoginThrottle::LoginThrottle(Storage& storage) : storage_(storage) {}

bool LoginThrottle::Allowed(std::string_view serial, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  const std::optional<std::int64_t> serialLock = storage_.LockedUntilMs(ThrottleKind::kSerial, serial);
  if (!serialLock || now < *serialLock) return false;
  if (address.empty()) return true;
  const std::optional<std::int64_t> addressLock = storage_.LockedUntilMs(ThrottleKind::kAddress, address);
  return addressLock && now >= *addressLock;
}

void LoginThrottle::Failed(std::string_view serial, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  storage_.CountFailure(ThrottleKind::kSerial, serial, now, kSerialPolicy);
  if (!address.empty()) storage_.CountFailure(ThrottleKind::kAddress, address, now, kAddressPolicy);
}

void LoginThrottle::Succeeded(std::string_view serial) { storage_.ClearFailures(ThrottleKind::kSerial, serial); }

void LoginThrottle::Forget() { storage_.ForgetFailures(UnixMilliseconds() - kSerialPolicy.forgetAfterMs); }

}  // namespace jov_server
