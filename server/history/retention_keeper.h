// Every instance looks once a minute whether the day's retention run has
// been made; the first that claims it makes it (retention_run.h) on a
// thread of its own, so that the rollouts' rounds and the requests go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/auth/service_secrets.h"
#include "server/history/retention_run.h"
#include "server/storage/storage.h"

namespace jov_server {

class RetentionKeeper {
 public:
  using SecretsSource = std::function<std::shared_ptr<const ServiceSecrets>()>;

  RetentionKeeper(Storage& storage, SecretsSource secrets, RetentionPlaces places, RetentionLimits limits = {},
                  std::chrono::milliseconds period = std::chrono::seconds(60));
  ~RetentionKeeper();
  RetentionKeeper(const RetentionKeeper&) = delete;
  RetentionKeeper& operator=(const RetentionKeeper&) = delete;

  void Start();
  // Ends a run under way between two batches (the next run goes on).
  void Stop();

 private:
  void Loop();
  // Waits `time` unless stopped; false once stopped.
  bool Wait(std::chrono::milliseconds time);

  Storage& storage_;
  SecretsSource secrets_;
  RetentionPlaces places_;
  RetentionLimits limits_;
  std::chrono::milliseconds period_;
  std::string holder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace jov_server
