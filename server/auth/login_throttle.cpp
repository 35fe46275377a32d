#include "server/auth/login_throttle.h"

namespace jov_server {

std::string_view ThrottledAddress(std::string_view peer) {
  const bool loopback = peer.substr(0, 4) == "127." || peer == "::1" || peer.substr(0, 14) == "::ffff:127.0.0";
  return loopback ? std::string_view() : peer;
}

LoginThrottle::LoginThrottle(Storage& storage) : storage_(storage) {}

std::int64_t LoginThrottle::NowMs() const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now.count() + skewMs_.load();
}

bool LoginThrottle::Allowed(std::string_view serial, std::string_view address) {
  const std::int64_t now = NowMs();
  const std::optional<std::int64_t> serialLock = storage_.LockedUntilMs(ThrottleKind::kSerial, serial);
  if (!serialLock || now < *serialLock) return false;
  if (address.empty()) return true;
  const std::optional<std::int64_t> addressLock = storage_.LockedUntilMs(ThrottleKind::kAddress, address);
  return addressLock && now >= *addressLock;
}

void LoginThrottle::Failed(std::string_view serial, std::string_view address) {
  const std::int64_t now = NowMs();
  storage_.CountFailure(ThrottleKind::kSerial, serial, now, kSerialPolicy);
  if (!address.empty()) storage_.CountFailure(ThrottleKind::kAddress, address, now, kAddressPolicy);
}

void LoginThrottle::Succeeded(std::string_view serial) { storage_.ClearFailures(ThrottleKind::kSerial, serial); }

void LoginThrottle::Forget() { storage_.ForgetFailures(NowMs() - kSerialPolicy.forgetAfterMs); }

void LoginThrottle::AdvanceClockForTesting(std::chrono::seconds by) {
  skewMs_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
}

}  // namespace jov_server
