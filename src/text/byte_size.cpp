/*
 * Divides the byte count by 1024 up to TiB and cuts the digits: 1536 gives "1.5 KiB", 102399 gives
 * "99.9 KiB" instead of a rounded "100.0 KiB".
 */
#include "text/byte_size.h"

#include <cmath>
#include <cstdio>

#include "text/utf.h"

std::u16string ByteSizeText(std::int64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[40];
  if (unit == 0 || value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", std::floor(value), units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", std::floor(value * 10) / 10, units[unit]);
  }
  return Utf8ToUtf16(text);
}
