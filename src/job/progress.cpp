/*
 * Hands a job's progress from its worker thread to the window through global values.
 * ReportProgress raises a flag, posts a message and blocks until TakeProgress or
 * ReleaseProgressWaiter lowers it, which is what makes the plain status string usable by both
 * threads. The counter-only posts never wait, so their values are atomics.
 */
#include "job/progress.h"

#include "job/update_job.h"
#include "platform/address_wait.h"

std::atomic<std::int32_t> g_progressDone{0};
std::atomic<std::int32_t> g_progressTotal{0};
std::atomic<std::int32_t> g_progressPending{0};
std::u16string g_statusText;
std::atomic<std::int64_t> g_bytesReceived{0};
std::atomic<std::int64_t> g_bytesToDownload{0};
std::atomic<std::int32_t> g_inFlightShare{0};

void ReportProgress(const UpdateJob* job) {
  // Raised before the post: otherwise the window could answer first, and the worker would then
  // wait on a flag nobody clears.
  g_progressPending.store(1);
  if (!platform::PostWindowMessage(job->window, WM_JOB_PROGRESS, 0, 0)) {
    // Nobody will answer; the process is ending with its window.
    return;
  }
  // The window clears the flag and wakes us: past a few microseconds of
  // looking, no processor is kept busy while it catches up.
  platform::WaitWhileEquals(g_progressPending, 1);
}

void PostProgressCounters(const UpdateJob* job, std::int32_t done, std::int32_t total) {
  g_progressTotal = total;
  g_progressDone = done;
  if (job != nullptr) platform::PostWindowMessage(job->window, WM_JOB_PROGRESS, 0, 0);
}

void ResetByteProgress(std::int64_t toDownload) {
  g_bytesReceived = 0;
  g_inFlightShare = 0;
  g_bytesToDownload = toDownload;
}

void PostByteProgress(const UpdateJob* job, std::int64_t received, std::int32_t inFlightShare) {
  g_bytesReceived = received;
  g_inFlightShare = inFlightShare;
  if (job != nullptr) platform::PostWindowMessage(job->window, WM_JOB_PROGRESS, 0, 0);
}

bool TakeProgress(ProgressCounters* counters, std::u16string* status) {
  const bool workerWaits = g_progressPending.load() == 1;
  counters->done = g_progressDone;
  counters->total = g_progressTotal;
  counters->bytesReceived = g_bytesReceived;
  counters->bytesToDownload = g_bytesToDownload;
  counters->inFlightShare = g_inFlightShare;
  // Copied before the release below, after which the worker may change the log again.
  if (workerWaits) *status = g_statusText;
  ReleaseProgressWaiter();
  return workerWaits;
}

void ReleaseProgressWaiter() {
  // Cleared before the wake, because a woken worker that still saw 1 would go on waiting.
  g_progressPending.store(0);
  platform::WakeWaitersOn(g_progressPending);
}
