// What the logs folder can take, kept up to date by a thread of its own:
// once a second a look at the folder and its room (log_store_probe.h),
// with a small write every few seconds, and every second while the folder
// fails or after an upload it refused. /health and /metrics read the last
// look, so they are answered at once even while a shared mount stalls: a
// look that has waited longer than a few seconds counts as the folder
// being unavailable.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "server/logs/log_store.h"
#include "server/logs/log_store_probe.h"

namespace jov_server {

struct LogStoreReading {
  LogStoreLook look;
  // The last upload (or folder announcement) the folder refused since the
  // start: why, in words without a path, and how long ago.
  LogStoreFault lastRefusal = LogStoreFault::kNone;
  std::string lastRefusalProblem;
  std::chrono::seconds lastRefusalAgo{0};
  // Refusals since the start, by fault (kNone's stays 0).
  std::array<std::uint64_t, static_cast<std::size_t>(LogStoreFault::kCount)> refusals{};

  bool Writable() const { return look.fault == LogStoreFault::kNone; }
};

class LogStoreWatch {
 public:
  explicit LogStoreWatch(const LogStore& store);
  ~LogStoreWatch() { Stop(); }
  LogStoreWatch(const LogStoreWatch&) = delete;
  LogStoreWatch& operator=(const LogStoreWatch&) = delete;

  // Looks once, then keeps looking on its thread until Stop; once
  // started, only looks once more.
  void Start();
  void Stop();

  // A request the folder could not take (error.fault set): noted, and the
  // next look writes.
  void Refused(const LogError& error);

  LogStoreReading Reading() const;

 private:
  void Look(bool write);
  void Watch();

  const LogStore& store_;
  const std::string probeName_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  // Guarded by mutex_.
  LogStoreLook look_;
  std::chrono::steady_clock::time_point lastWrite_;
  bool refusedSinceLook_ = false;
  LogStoreFault lastRefusal_ = LogStoreFault::kNone;
  std::string lastRefusalProblem_;
  std::chrono::steady_clock::time_point refusedAt_;
  std::array<std::uint64_t, static_cast<std::size_t>(LogStoreFault::kCount)> refusals_{};
  // When the look now waiting began (steady clock, ms); 0: none.
  std::atomic<std::int64_t> lookingSinceMs_{0};
};

}  // namespace jov_server
