// Sleeping until another thread changes a flag: the worker's side of the
// progress hand-shake waits here without keeping a processor busy.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Returns once `flag` no longer holds `value`.
void WaitWhileEquals(std::atomic<std::int32_t>& flag, std::int32_t value);

// Wakes every thread waiting on `flag`; called after changing it.
void WakeWaitersOn(std::atomic<std::int32_t>& flag);

}  // namespace platform
