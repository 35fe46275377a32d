// Slows down password guessing before any hash is computed, without
// letting a stranger lock a device or an operator out. Failed logins are
// counted three ways, each locking past a few free tries for a time that
// doubles up to a cap:
//   - per serial and client address: locks that pair only, quickly;
//   - per client address: locks the address for every serial;
//   - per serial from every address: only far past what one guesser from
//     one address may try, and never where the serial logged in before.
// A serial is printed on its device, so anyone may fail logins under it;
// its own device, at an address it logged in from within 30 days, keeps
// getting in. An IPv6 address counts by its /64. The counts live in the
// service's database, so guessing through several instances counts once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace jov_server {

// The key a client address is counted under: IPv4 as it is, IPv6 by its
// /64 (one subscriber holds a whole /64), an IPv4-mapped IPv6 address as
// its IPv4 address; empty for a loopback peer, which is a reverse proxy
// that did not say whom it forwards (counting it would lock every device
// out at once).
std::string ThrottledAddress(std::string_view peer);

// What the throttle says of a login before its password is checked.
enum class LoginGate { kOpen, kLocked, kUnavailable };

class LoginThrottle {
 public:
  static constexpr ThrottlePolicyMs kPairPolicy{5, 1000, 60 * 1000, 3600 * 1000};
  // Generous: a service bench logs in many devices from one address.
  static constexpr ThrottlePolicyMs kAddressPolicy{30, 1000, 300 * 1000, 3600 * 1000};
  // Many addresses guessing one serial: past 100 failures within the hour.
  static constexpr ThrottlePolicyMs kSerialPolicy{100, 1000, 300 * 1000, 3600 * 1000};
  // How long a good login keeps its address known.
  static constexpr std::int64_t kKnownForMs = 30LL * 24 * 3600 * 1000;

  explicit LoginThrottle(Storage& storage);

  // kUnavailable when the database cannot tell: an outage, never a refusal.
  LoginGate Check(std::string_view serial, std::string_view address);
  // Both false when the database could not take it: the login is then
  // answered as an outage, at once, instead of waiting again at each step.
  bool Failed(std::string_view serial, std::string_view address);
  // A good login clears the pair's and the serial's counts and makes the
  // address known for the serial; the address keeps its own count.
  bool Succeeded(std::string_view serial, std::string_view address);
  // Forgets the records no lock depends on any more (housekeeping).
  void Forget();

 private:
  Storage& storage_;
};

}  // namespace jov_server
