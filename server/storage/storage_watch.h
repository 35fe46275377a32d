// Whether this instance reaches its database, kept up to date by a thread
// of its own that asks the database once a second. The health check reads
// the last answer, so it is answered at once even while the database
// stalls: a question that has waited longer than the deadline counts as
// no answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace jov_server {

class Storage;

class StorageWatch {
 public:
  explicit StorageWatch(Storage& storage) : storage_(storage) {}
  ~StorageWatch() { Stop(); }
  StorageWatch(const StorageWatch&) = delete;
  StorageWatch& operator=(const StorageWatch&) = delete;

  // Asks once, then keeps asking on its thread until Stop; once started,
  // only asks once more.
  void Start();
  void Stop();

  bool Healthy() const;

 private:
  bool Probe();
  void Watch();

  Storage& storage_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<bool> answered_{false};
  // When the question now waiting was asked (steady clock, ms); 0: none.
  std::atomic<std::int64_t> askedAtMs_{0};
};

}  // namespace jov_server
