#include "server/http/job_pool.h"

#include <algorithm>

namespace jov_server {

JobPool::JobPool(std::size_t threads, std::size_t maxWaiting, std::chrono::milliseconds maxWait)
    : maxWaiting_(maxWaiting), maxWait_(maxWait) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

JobPool::~JobPool() { Shutdown(); }

bool JobPool::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= maxWaiting_) return false;
    waiting_.push_back({std::move(job), std::chrono::steady_clock::now()});
  }
  wake_.notify_one();
  return true;
}

void JobPool::Work() {
  for (;;) {
    Job job;
    Start start = Start::kRun;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Waiting& next = waiting_.front();
      if (stopping_) {
        start = Start::kStopping;
      } else if (maxWait_.count() > 0 && std::chrono::steady_clock::now() - next.since > maxWait_) {
        start = Start::kLate;
      }
      job = std::move(next.job);
      waiting_.pop_front();
    }
    job(start);
  }
}

void JobPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace jov_server
