/*
 * Runs submitted jobs on a fixed set of threads, first in, first out. Submit, Work and Shutdown
 * share the queue and the stopping flag under one mutex. A job that Submit accepted is called
 * exactly once, even during a shutdown, so that its request can still be finished.
 */
#include "server/http/job_pool.h"

#include <algorithm>

namespace jov_server {

JobPool::JobPool(std::size_t threads, std::size_t maxWaiting, std::chrono::milliseconds maxWait,
                 PoolCounters* counters)
    : maxWaiting_(maxWaiting), maxWait_(maxWait), counters_(counters) {
  // At least one thread, or accepted jobs would wait for ever.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

JobPool::~JobPool() { Shutdown(); }

bool JobPool::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Running jobs do not count: with 4 threads and a limit of 10, up to 14 jobs can be held.
    if (waiting_.size() >= maxWaiting_) {
      if (counters_ != nullptr) counters_->full.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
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
      // Empty here means stopping: a thread leaves only when the queue is drained.
      if (waiting_.empty()) return;
      Waiting& next = waiting_.front();
      const auto waited = std::chrono::steady_clock::now() - next.since;
      if (stopping_) {
        start = Start::kStopping;
      } else if (maxWait_.count() > 0 && waited > maxWait_) {
        start = Start::kLate;
      }
      if (counters_ != nullptr) {
        counters_->jobs.fetch_add(1, std::memory_order_relaxed);
        if (start == Start::kLate) counters_->late.fetch_add(1, std::memory_order_relaxed);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
        counters_->waitMicros.fetch_add(static_cast<std::uint64_t>(micros > 0 ? micros : 0), std::memory_order_relaxed);
      }
      job = std::move(next.job);
      waiting_.pop_front();
    }
    // Called without the lock, so a slow job holds up neither Submit nor the other threads.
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
