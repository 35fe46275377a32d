/*
 * Accepts a serial only if its length, first character and every byte pass.
 */
#include "server/common/serial_number.h"

namespace jov_server {

bool IsValidSerial(std::string_view serial) {
  // The empty test must come first, as front() needs a character.
  if (serial.empty() || serial.size() > 64 || serial.front() == '.') return false;
  for (const char c : serial) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace jov_server
