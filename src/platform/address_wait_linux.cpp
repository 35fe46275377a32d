#include <atomic>
#include <chrono>

#include "platform/address_wait.h"

namespace platform {

namespace {

// A window that answers within a few microseconds (the console host) is
// better looked for that long than slept for: sleeping and being woken
// costs more. A window that keeps answering later (a desktop toolkit's
// event loop) is slept for at once, so that the looking takes no processor
// time from it; every so often the looking is tried again.
constexpr auto kSpinLimit = std::chrono::microseconds(30);
constexpr unsigned kSlowAnswersToStopLooking = 8;
constexpr unsigned kRetryLookingEvery = 64;

std::atomic<unsigned> g_slowAnswersInARow{0};
std::atomic<unsigned> g_waitsWithoutLooking{0};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// True when `flag` changed within the spin limit.
bool LookFor(std::atomic<std::int32_t>& flag, std::int32_t value) {
  const auto start = std::chrono::steady_clock::now();
  while (flag.load(std::memory_order_acquire) == value) {
    for (int i = 0; i < 64; ++i) Pause();
    if (std::chrono::steady_clock::now() - start > kSpinLimit) return false;
  }
  return true;
}

}  // namespace

void WaitWhileEquals(std::atomic<std::int32_t>& flag, std::int32_t value) {
  const bool look = g_slowAnswersInARow.load(std::memory_order_relaxed) < kSlowAnswersToStopLooking ||
                    g_waitsWithoutLooking.fetch_add(1, std::memory_order_relaxed) % kRetryLookingEvery == 0;
  if (look) {
    if (LookFor(flag, value)) {
      g_slowAnswersInARow.store(0, std::memory_order_relaxed);
      return;
    }
    g_slowAnswersInARow.fetch_add(1, std::memory_order_relaxed);
  }
  while (flag.load() == value) flag.wait(value);
}

void WakeWaitersOn(std::atomic<std::int32_t>& flag) { flag.notify_all(); }

}  // namespace platform
