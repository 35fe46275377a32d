// The tests' answer at the update server's clock seam.
#include "support/server_clock_testing.h"

#include <atomic>
#include <cstdint>

#include "server/common/clock.h"

namespace {

std::atomic<std::int64_t> g_advanceMs{0};

}  // namespace

namespace jov_server::seams {

std::int64_t ClockAdvanceMs() { return g_advanceMs.load(); }

}  // namespace jov_server::seams

namespace server_clock_testing {

MovedClock::~MovedClock() { g_advanceMs = 0; }

void MovedClock::Advance(std::chrono::milliseconds by) { g_advanceMs += by.count(); }

}  // namespace server_clock_testing
