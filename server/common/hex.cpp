/*
 * Encodes through a table of sixteen digits and decodes by character ranges.
 */
#include "server/common/hex.h"

namespace jov_server {

char HexDigit(unsigned value, bool upper) { return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F]; }

std::string HexOf(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(HexDigit(bytes[i] >> 4));
    // HexDigit masks its value to four bits, so the whole byte can be passed: 0xA7 gives "a", then
    // "7".
    out.push_back(HexDigit(bytes[i]));
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace jov_server
