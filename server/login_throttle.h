// Slows down password guessing before any hash is computed: failed logins
// are counted per serial number and per client address, and past a few
// free tries each further failure locks that serial (or address) for a
// time that doubles up to a cap. A locked login is refused without a
// check. Other serials and other addresses are not affected.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace jov_server {

struct ThrottlePolicy {
  int freeFailures;                // failures before the first lock
  std::chrono::seconds firstLock;  // doubled with every further failure
  std::chrono::seconds maxLock;
};

// The address a login is counted under: none for a loopback peer, which is
// the reverse proxy every device comes through (the proxy limits its own
// clients); counting it would lock every device out at once.
std::string_view ThrottledAddress(std::string_view peer);

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Per serial: the device being guessed waits at most a minute once its
  // password is typed right. Per address: generous, a service bench logs
  // in many devices from one address.
  static constexpr ThrottlePolicy kSerialPolicy{5, std::chrono::seconds(1), std::chrono::seconds(60)};
  static constexpr ThrottlePolicy kAddressPolicy{30, std::chrono::seconds(1), std::chrono::seconds(300)};

  explicit LoginThrottle(std::size_t maxRecords = 65536);

  // False while the serial or the address is locked. An empty address is
  // not counted (see ThrottledAddress).
  bool Allowed(std::string_view serial, std::string_view address);
  void Failed(std::string_view serial, std::string_view address);
  // A good login clears its serial's count; its address keeps its own.
  void Succeeded(std::string_view serial);

  void AdvanceClockForTesting(std::chrono::seconds by);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point lockedUntil{};
    Clock::time_point lastFailure{};
  };
  using Table = std::map<std::string, Record, std::less<>>;

  Clock::time_point Now() const { return Clock::now() + skew_; }
  static bool Locked(const Table& table, std::string_view key, Clock::time_point now);
  void Count(Table& table, std::string_view key, const ThrottlePolicy& policy, Clock::time_point now);

  std::size_t maxRecords_;
  Clock::duration skew_{};
  std::mutex mutex_;
  Table serials_;
  Table addresses_;
};

}  // namespace jov_server
