#include <chrono>

#include "platform/address_wait.h"

namespace platform {

namespace {

// The window usually answers within a few microseconds; looking for that
// answer that long costs less than putting the worker to sleep and waking
// it again. Past this the worker sleeps.
constexpr auto kSpinLimit = std::chrono::microseconds(30);

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WaitWhileEquals(std::atomic<std::int32_t>& flag, std::int32_t value) {
  const auto start = std::chrono::steady_clock::now();
  while (flag.load(std::memory_order_acquire) == value) {
    for (int i = 0; i < 64; ++i) Pause();
    if (std::chrono::steady_clock::now() - start > kSpinLimit) break;
  }
  while (flag.load() == value) flag.wait(value);
}

void WakeWaitersOn(std::atomic<std::int32_t>& flag) { flag.notify_all(); }

}  // namespace platform
