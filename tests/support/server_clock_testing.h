// The update server's clock as the tests move it (server/common/clock.h):
// linked with the test seams, so the release server has no such knob.
#pragma once

#include <chrono>

namespace server_clock_testing {

// Moves the clock of every server in the test program forward while it
// lives, and back to the system clock when it goes.
class MovedClock {
 public:
  MovedClock() = default;
  ~MovedClock();
  MovedClock(const MovedClock&) = delete;
  MovedClock& operator=(const MovedClock&) = delete;

  void Advance(std::chrono::milliseconds by);
};

}  // namespace server_clock_testing
