// Slows down password guessing before any hash is computed: failed logins
// are counted per serial number and per client address, and past a few
// free tries each further failure locks that serial (or address) for a
// time that doubles up to a cap. A locked login is refused without a
// check. Other serials and other addresses are not affected. The counts
// live in the service's database, so guessing through several instances
// counts once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace jov_server {

// The address a login is counted under: none for a loopback peer, which is
// a reverse proxy that did not say whom it forwards (the proxy limits its
// own clients); counting it would lock every device out at once.
std::string_view ThrottledAddress(std::string_view peer);

class LoginThrottle {
 public:
  // Per serial: the device being guessed waits at most a minute once its
  // password is typed right. Per address: generous, a service bench logs
  // in many devices from one address.
  static constexpr ThrottlePolicyMs kSerialPolicy{5, 1000, 60 * 1000, 3600 * 1000};
  static constexpr ThrottlePolicyMs kAddressPolicy{30, 1000, 300 * 1000, 3600 * 1000};

  explicit LoginThrottle(Storage& storage);

  // False while the serial or the address is locked, and when the
  // database cannot tell. An empty address is not counted (see
  // ThrottledAddress).
  bool Allowed(std::string_view serial, std::string_view address);
  void Failed(std::string_view serial, std::string_view address);
  // A good login clears its serial's count; its address keeps its own.
  void Succeeded(std::string_view serial);
  // Forgets the records no lock depends on any more (housekeeping).
  void Forget();

 private:
  Storage& storage_;
};

}  // namespace jov_server
