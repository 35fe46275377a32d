// The server's one clock: Unix time now, for sessions, the login throttle,
// the fleet's records, the log store's sweep and the request log. It is
// the system clock, moved only where a test moves it through its seam
// (tests/support/server_clock_testing.h); the release build links the seam
// that never moves it (server/seams/release_seams.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace jov_server {

std::int64_t UnixMilliseconds();
std::int64_t UnixSeconds();

// A Unix time as UTC text in the strftime `format`.
std::string UtcText(std::int64_t unixSeconds, const char* format);

}  // namespace jov_server

namespace jov_server::seams {

// How far the tests moved the clock; 0 in the release build.
std::int64_t ClockAdvanceMs();

}  // namespace jov_server::seams
