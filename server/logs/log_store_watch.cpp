#include "server/logs/log_store_watch.h"

#include <cstring>

namespace jov_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLookPeriod{1};
// A healthy folder is written to this seldom: on a shared mount a write
// and its sync cost the file server a little.
constexpr std::chrono::seconds kWritePeriod{5};
// A look that takes longer (a hard NFS mount whose server is gone) says
// the folder is unavailable until it returns.
constexpr std::chrono::seconds kStalled{5};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

LogStoreWatch::LogStoreWatch(const LogStore& store) : store_(store), probeName_(LogStoreProbeName()) {
  look_.fault = LogStoreFault::kUnavailable;
  look_.problem = "not looked at yet";
}

void LogStoreWatch::Look(bool write) {
  lookingSinceMs_ = NowMs();
  const LogStoreLook look = LookAtLogStore(store_, probeName_, write);
  lookingSinceMs_ = 0;
  std::lock_guard lock(mutex_);
  look_ = look;
  if (write) lastWrite_ = Clock::now();
}

void LogStoreWatch::Start() {
  Look(true);
  std::lock_guard lock(mutex_);
  stopping_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
}

void LogStoreWatch::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogStoreWatch::Watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kLookPeriod, [this] { return stopping_; })) {
    // Every second while the folder fails, so that its recovery shows soon.
    const bool write =
        refusedSinceLook_ || look_.fault != LogStoreFault::kNone || Clock::now() - lastWrite_ >= kWritePeriod;
    refusedSinceLook_ = false;
    lock.unlock();
    Look(write);
    lock.lock();
  }
}

void LogStoreWatch::Refused(const LogError& error) {
  if (error.fault == LogStoreFault::kNone) return;
  std::lock_guard lock(mutex_);
  refusedSinceLook_ = true;
  lastRefusal_ = error.fault;
  lastRefusalProblem_ = error.errorNumber != 0 ? std::strerror(error.errorNumber) : "its file system is gone";
  refusedAt_ = Clock::now();
  refusals_[static_cast<std::size_t>(error.fault)] += 1;
}

LogStoreReading LogStoreWatch::Reading() const {
  LogStoreReading reading;
  {
    std::lock_guard lock(mutex_);
    reading.look = look_;
    reading.lastRefusal = lastRefusal_;
    reading.lastRefusalProblem = lastRefusalProblem_;
    reading.lastRefusalAgo = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - refusedAt_);
    reading.refusals = refusals_;
  }
  const std::int64_t since = lookingSinceMs_;
  const std::int64_t waited = since == 0 ? 0 : NowMs() - since;
  if (waited > std::chrono::duration_cast<std::chrono::milliseconds>(kStalled).count()) {
    reading.look = LogStoreLook{};
    reading.look.fault = LogStoreFault::kUnavailable;
    reading.look.problem = "the folder has not answered for " + std::to_string(waited / 1000) + " s";
  }
  return reading;
}

}  // namespace jov_server
