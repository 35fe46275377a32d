/*
 * Looks for a due retention run from a background thread: Loop waits a period, fetches the
 * secrets, has ApplyRetention try the run and logs what came of it. Wait serves both the sleep
 * between looks and the pauses inside a run, so setting stopping_ and one notification end either.
 * Once stopped, a keeper does not start again.
 */
#include "server/history/retention_keeper.h"

#include "server/common/request_log.h"

namespace jov_server {

RetentionKeeper::RetentionKeeper(Storage& storage, SecretsSource secrets, RetentionPlaces places,
                                 RetentionLimits limits, std::chrono::milliseconds period)
    : storage_(storage), secrets_(std::move(secrets)), places_(std::move(places)), limits_(limits), period_(period),
      holder_(RetentionHolderName()) {}

RetentionKeeper::~RetentionKeeper() { Stop(); }

void RetentionKeeper::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void RetentionKeeper::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released: the thread takes it in Wait to see stopping_, and could not
  // end otherwise.
  if (thread_.joinable()) thread_.join();
}

bool RetentionKeeper::Wait(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // The predicate's value comes back, true once stopped, hence the negation; a wait begun after
  // Stop returns at once.
  return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

void RetentionKeeper::Loop() {
  std::string lastProblem;
  while (Wait(period_)) {
    const std::shared_ptr<const ServiceSecrets> secrets = secrets_();
    if (!secrets) continue;
    const RetentionReport report = ApplyRetention(storage_, *secrets, places_, holder_,
                                                  {"service", "retention"}, false, limits_,
                                                  [this](std::chrono::milliseconds pause) { return Wait(pause); });
    if (report.claimed) {
      std::string text = "retention run: " + RetentionCountsText(report.removed) + " removed";
      if (!report.archive.empty()) text += "; audit entries archived to " + report.archive;
      for (const std::string& note : report.notes) text += "; " + note;
      LogMessage(text);
    }
    // A run that could not begin (the database away) is said once, not
    // every minute.
    const std::string problem =
        !report.claimed && report.status == RetentionReport::Status::kFailed && !report.notes.empty()
            ? report.notes.front()
            : "";
    if (!problem.empty() && problem != lastProblem) LogMessage("retention: " + problem);
    // A look without a problem empties this, so the same failure is logged again if it returns.
    lastProblem = problem;
  }
}

}  // namespace jov_server
