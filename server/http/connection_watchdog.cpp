/*
 * Keeps one record per open connection, whose phase, start time and byte count are atomics, so
 * requests report progress without a lock while a single patrol thread reads them. The mutex
 * guards the set of records and their cut-off marks. A patrol only shuts the socket down; the
 * record stays in the set until Remove or the destructor frees it.
 */
#include "server/http/connection_watchdog.h"

#include <sys/socket.h>

namespace jov_server {

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::chrono::milliseconds kPatrolInterval{250};

}  // namespace

ConnectionWatch::ConnectionWatch(int fd) : fd_(fd), sinceMs_(NowMs()) {}

// The time is stored before the phase, whose release store pairs with the acquire load in
// PastDeadline: a patrol that sees the new phase never measures it from the old phase's start.
void ConnectionWatch::Enter(Phase phase) {
  sinceMs_.store(NowMs(), std::memory_order_relaxed);
  phase_.store(phase, std::memory_order_release);
}

void ConnectionWatch::Idle() { Enter(kIdle); }
void ConnectionWatch::HeadStarted() { Enter(kHead); }
void ConnectionWatch::BodyStarted() {
  bodyBytes_.store(0, std::memory_order_relaxed);
  Enter(kBody);
}
void ConnectionWatch::Busy() { Enter(kBusy); }

ConnectionWatchdog::ConnectionWatchdog(const ServerSettings& settings) : settings_(settings) {
  thread_ = std::thread([this] { Patrol(); });
}

ConnectionWatchdog::~ConnectionWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The patrol dereferences the watches, so it must have ended before they are deleted.
  thread_.join();
  for (ConnectionWatch* watch : watches_) delete watch;
}

ConnectionWatch* ConnectionWatchdog::Add(int fd) {
  auto* watch = new ConnectionWatch(fd);
  std::lock_guard lock(mutex_);
  watches_.insert(watch);
  return watch;
}

void ConnectionWatchdog::Remove(ConnectionWatch* watch) {
  if (watch == nullptr) return;
  {
    // Taking the lock waits out a patrol pass in progress; once erased, the watch is out of reach
    // of later passes and can be deleted unlocked.
    std::lock_guard lock(mutex_);
    watches_.erase(watch);
  }
  delete watch;
}

bool ConnectionWatchdog::PastDeadline(const ConnectionWatch& watch, std::int64_t nowMs) const {
  const int phase = watch.phase_.load(std::memory_order_acquire);
  const std::int64_t elapsed = nowMs - watch.sinceMs_.load(std::memory_order_relaxed);
  const auto ms = [](std::chrono::seconds s) { return static_cast<std::int64_t>(s.count()) * 1000; };
  switch (phase) {
    case ConnectionWatch::kIdle:
      return elapsed > ms(settings_.keepAliveIdle);
    case ConnectionWatch::kHead:
      return elapsed > ms(settings_.headTime);
    case ConnectionWatch::kBody: {
      const std::int64_t paced = elapsed - ms(settings_.bodyGrace);
      if (paced <= 0) return false;
      // With a grace of 5 s and 1000 bytes a second, 7000 ms elapsed leaves 2000 ms paced, so 2000
      // bytes are owed.
      const auto owed = static_cast<std::uint64_t>(paced) * settings_.minBodyBytesPerSecond / 1000;
      return watch.bodyBytes_.load(std::memory_order_relaxed) < owed;
    }
    default:
      return false;
  }
}

void ConnectionWatchdog::Patrol() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kPatrolInterval);
    const std::int64_t now = NowMs();
    for (ConnectionWatch* watch : watches_) {
      if (watch->cutOff_ || !PastDeadline(*watch, now)) continue;
      // The library sees the end of the stream and closes the connection
      // in its own thread.
      shutdown(watch->fd_, SHUT_RDWR);
      watch->cutOff_ = true;
      cutOff_.fetch_add(1);
    }
  }
}

}  // namespace jov_server
