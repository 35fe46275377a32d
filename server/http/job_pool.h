// The threads that check passwords. An Argon2id check takes a tenth of a
// second of processor time and 64 MiB, so at most as many run at a time as
// there are threads here (one per core), off the network threads, and the
// number of waiting checks is bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace jov_server {

class PasswordPool {
 public:
  // A job is told whether it was cancelled (the server is stopping) instead
  // of run; it must finish its request either way.
  using Job = std::function<void(bool cancelled)>;

  PasswordPool(std::size_t threads, std::size_t maxWaiting);
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // False when the queue is full or the pool is stopping; the job is not
  // run then.
  bool Submit(Job job);

  // Cancels the waiting jobs, lets the running ones finish, and joins the
  // threads. Submit refuses from then on.
  void Shutdown();

 private:
  void Work();

  std::size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace jov_server
