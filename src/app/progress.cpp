#include "app/progress.h"

#include <thread>

#include "app/update_job.h"

std::atomic<std::int32_t> g_progressDone{0};
std::atomic<std::int32_t> g_progressTotal{0};
std::atomic<std::int32_t> g_progressPending{0};
std::u16string g_statusText;

void ReportProgress(const UpdateJob* job) {
  g_progressPending.store(1);
  if (!platform::PostWindowMessage(job->window, WM_JOB_PROGRESS, 0, 0)) {
    // Nobody will answer; the process is ending with its window.
    return;
  }
#ifdef _WIN32
  // The atomic wait of mingw-w64's libstdc++ (GCC 12) can miss the
  // window's notify and sleep for ever: poll, giving the processor away.
  while (g_progressPending.load() != 0) std::this_thread::yield();
#else
  // The window clears the flag and wakes us: no processor is kept busy
  // while it catches up.
  while (g_progressPending.load() != 0) g_progressPending.wait(1);
#endif
}

void ReleaseProgressWaiter() {
  g_progressPending.store(0);
  g_progressPending.notify_all();
}
