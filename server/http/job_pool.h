// Threads that do a request's slow work off the network threads, with a
// bounded queue: the logins with their password checks, and the other
// requests' database work, which may wait for the database up to its
// deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/common/metrics.h"

namespace jov_server {

class JobPool {
 public:
  // How a job is started: to run, or to finish its request without doing
  // its work, because the server is stopping or the job waited too long.
  enum class Start { kRun, kStopping, kLate };
  using Job = std::function<void(Start)>;

  // A job that waited longer than `maxWait` in the queue (zero: no limit)
  // is started late: its client has waited long enough.
  // `counters`, when given, outlives the pool and counts its queue.
  JobPool(std::size_t threads, std::size_t maxWaiting,
          std::chrono::milliseconds maxWait = std::chrono::milliseconds(0), PoolCounters* counters = nullptr);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False when the queue is full or the pool is stopping; the job is not
  // run then.
  bool Submit(Job job);

  // Cancels the waiting jobs, lets the running ones finish, and joins the
  // threads. Submit refuses from then on.
  void Shutdown();

 private:
  void Work();

  struct Waiting {
    Job job;
    std::chrono::steady_clock::time_point since;
  };

  std::size_t maxWaiting_;
  std::chrono::milliseconds maxWait_;
  PoolCounters* counters_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace jov_server
