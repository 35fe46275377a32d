// Fixed waits between the old and the new process of a self-update.
#pragma once

#include <chrono>
#include <thread>

namespace platform {

inline void SleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
