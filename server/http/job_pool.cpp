#include "server/http/password_pool.h"

#include <algorithm>

namespace jov_server {

PasswordPool::PasswordPool(std::size_t threads, std::size_t maxWaiting) : maxWaiting_(maxWaiting) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

PasswordPool::~PasswordPool() { Shutdown(); }

bool PasswordPool::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= maxWaiting_) return false;
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void PasswordPool::Work() {
  for (;;) {
    Job job;
    bool cancelled = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      cancelled = stopping_;
    }
    job(cancelled);
  }
}

void PasswordPool::Shutdown() {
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
