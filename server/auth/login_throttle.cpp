/*
 * Decides whether a login may go on to its password check, and records how it ended. Check reads
 * the locks, and Failed or Succeeded then updates the counts. All counts and times live in the
 * storage, so the class itself holds no state. Addresses are expected in the form ThrottledAddress
 * gives, where empty means that no address is counted.
 */
#include "server/auth/login_throttle.h"

#include <arpa/inet.h>

#include <cstdio>

#include "server/common/clock.h"

namespace jov_server {

namespace {

// An empty address still gives a key, the serial with a trailing space, so such logins share one
// pair count per serial.
std::string PairKey(std::string_view serial, std::string_view address) {
  return std::string(serial) + " " + std::string(address);
}

}  // namespace

std::string ThrottledAddress(std::string_view peer) {
  const std::string text(peer);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? std::string() : text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;  // not an address: counted as it came
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char mapped[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], mapped, sizeof mapped);
    return ThrottledAddress(mapped);
  }
  char prefix[48];
  const unsigned char* b = v6.s6_addr;
  // Joins bytes in pairs and drops leading zeros: "2001:db8:1:2:3:4:5:6" becomes
  // "2001:db8:1:2::/64". Different spellings of one address thus share a key.
  std::snprintf(prefix, sizeof prefix, "%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                (b[6] << 8) | b[7]);
  return prefix;
}

LoginThrottle::LoginThrottle(Storage& storage) : storage_(storage) {}

LoginGate LoginThrottle::Check(std::string_view serial, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  const std::optional<std::int64_t> pairLock = storage_.LockedUntilMs(ThrottleKind::kSerialAtAddress,
                                                                      PairKey(serial, address));
  if (!pairLock) return LoginGate::kUnavailable;
  // A lock holds up to, but not including, its end time. The pair and address locks have no
  // exception; the serial's lock below has one.
  if (now < *pairLock) return LoginGate::kLocked;
  if (!address.empty()) {
    const std::optional<std::int64_t> addressLock = storage_.LockedUntilMs(ThrottleKind::kAddress, address);
    if (!addressLock) return LoginGate::kUnavailable;
    if (now < *addressLock) return LoginGate::kLocked;
  }
  const std::optional<std::int64_t> serialLock = storage_.LockedUntilMs(ThrottleKind::kSerial, serial);
  if (!serialLock) return LoginGate::kUnavailable;
  if (now >= *serialLock) return LoginGate::kOpen;
  // Guessed at from many places: open only where it logged in before.
  const std::optional<bool> known = address.empty() ? std::optional<bool>(false)
                                                    : storage_.LoggedInFrom(serial, address, now - kKnownForMs);
  // With an empty address there is no earlier login to look up, so the serial's lock applies in
  // full.
  if (!known) return LoginGate::kUnavailable;
  return *known ? LoginGate::kOpen : LoginGate::kLocked;
}

bool LoginThrottle::Failed(std::string_view serial, std::string_view address) {
  const std::int64_t now = UnixMilliseconds();
  // The chain stops at the first write the storage refuses; counts written before it stay.
  return storage_.CountFailure(ThrottleKind::kSerialAtAddress, PairKey(serial, address), now, kPairPolicy) &&
         storage_.CountFailure(ThrottleKind::kSerial, serial, now, kSerialPolicy) &&
         (address.empty() || storage_.CountFailure(ThrottleKind::kAddress, address, now, kAddressPolicy));
}

bool LoginThrottle::Succeeded(std::string_view serial, std::string_view address) {
  return storage_.ClearFailures(ThrottleKind::kSerialAtAddress, PairKey(serial, address)) &&
         storage_.ClearFailures(ThrottleKind::kSerial, serial) &&
         (address.empty() || storage_.RememberLogin(serial, address, UnixMilliseconds()));
}

void LoginThrottle::Forget() {
  // One cutoff serves the three kinds of count, which fits because the three policies end in the
  // same 3600 * 1000. A policy with a longer time would need its own.
  const std::int64_t now = UnixMilliseconds();
  storage_.ForgetFailures(now - kPairPolicy.forgetAfterMs);
  storage_.ForgetLogins(now - kKnownForMs);
}

}  // namespace jov_server
