/*
 * Adds the seam's advance to the system clock's milliseconds and derives the seconds from that
 * sum, so both readings move together.
 */
#include "server/common/clock.h"

#include <chrono>
#include <ctime>

namespace jov_server {

std::int64_t UnixMilliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + seams::ClockAdvanceMs();
}

std::int64_t UnixSeconds() {
  const std::int64_t ms = UnixMilliseconds();
  // Rounds down, where plain division would round towards zero: -1 ms gives -(1000 / 1000) = -1 s.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::string UtcText(std::int64_t unixSeconds, const char* format) {
  const auto time = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace jov_server
