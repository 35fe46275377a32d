/*
 * A background thread repeats one small lookup and leaves its outcome in two atomics, which
 * Healthy reads without taking the mutex, so a stalled lookup cannot block it. The mutex serves
 * the stop flag and the timed wait.
 */
#include "server/storage/storage_watch.h"

#include <chrono>

#include "server/storage/deadline.h"
#include "server/storage/storage.h"

namespace jov_server {

namespace {

constexpr std::chrono::seconds kProbePeriod{1};
// Any name will do (an unset one reads as ""): one key lookup, cheap
// however large the database.
constexpr const char* kProbedSetting = "health_probe";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool StorageWatch::Probe() {
  askedAtMs_ = NowMs();
  const bool answered = storage_.Setting(kProbedSetting).has_value();
  answered_ = answered;
  // Cleared after the answer is stored: a reader that finds 0 here then reads this answer, not the
  // one before.
  askedAtMs_ = 0;
  return answered;
}

void StorageWatch::Start() {
  Probe();
  std::lock_guard lock(mutex_);
  stopping_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
}

void StorageWatch::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which Watch must take again before it can see the flag and return.
  if (thread_.joinable()) thread_.join();
}

void StorageWatch::Watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kProbePeriod, [this] { return stopping_; })) {
    lock.unlock();
    Probe();
    lock.lock();
  }
}

bool StorageWatch::Healthy() const {
  const std::int64_t asked = askedAtMs_;
  const bool waitedTooLong =
      asked != 0 && NowMs() - asked > std::chrono::duration_cast<std::chrono::milliseconds>(kDatabaseDeadline).count();
  return answered_ && !waitedTooLong;
}

}  // namespace jov_server
