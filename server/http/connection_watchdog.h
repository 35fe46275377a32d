// Deadlines on every connection, which the HTTP library's own inactivity
// timeout cannot give: a client that trickles a byte now and then would
// keep resetting it. The watchdog knows what each connection is waiting
// for and since when, and cuts off the ones past their deadline by shutting
// their socket down; the library then closes them.
//   idle: the next request's first line must come within keepAliveIdle of
//         the connection's start or the previous request's end;
//   head: the rest of the head within headTime of that first line;
//   body: the body at minBodyBytesPerSecond on average, after bodyGrace.
// While a request is being answered the watchdog leaves it alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "server/server_settings.h"

namespace jov_server {

class ConnectionWatch {
 public:
  explicit ConnectionWatch(int fd);

  void Idle();
  void HeadStarted();
  void BodyStarted();
  void BodyBytes(std::uint64_t count) { bodyBytes_.fetch_add(count, std::memory_order_relaxed); }
  void Busy();

 private:
  friend class ConnectionWatchdog;
  enum Phase : int { kIdle, kHead, kBody, kBusy };
  void Enter(Phase phase);

  const int fd_;
  std::atomic<int> phase_{kIdle};
  std::atomic<std::int64_t> sinceMs_;
  std::atomic<std::uint64_t> bodyBytes_{0};
  bool cutOff_ = false;  // guarded by the watchdog's mutex
};

class ConnectionWatchdog {
 public:
  explicit ConnectionWatchdog(const ServerSettings& settings);
  ~ConnectionWatchdog();
  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  // Called when a connection opens, and when it closes: before its socket
  // is closed, so a cut-off never reaches a reused descriptor.
  ConnectionWatch* Add(int fd);
  void Remove(ConnectionWatch* watch);

  // Connections cut off so far.
  std::uint64_t CutOffCount() const { return cutOff_.load(); }

 private:
  void Patrol();
  bool PastDeadline(const ConnectionWatch& watch, std::int64_t nowMs) const;

  ServerSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_set<ConnectionWatch*> watches_;
  std::atomic<std::uint64_t> cutOff_{0};
  std::thread thread_;
};

}  // namespace jov_server
