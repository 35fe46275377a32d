// Hexadecimal text of bytes, and the value of one hex digit: the server's
// only hex encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jov_server {

// Two lowercase digits per byte.
std::string HexOf(const std::uint8_t* bytes, std::size_t count);

// One digit for the low four bits of `value`, lowercase or uppercase.
char HexDigit(unsigned value, bool upper = false);

// 0 to 15 for a hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

}  // namespace jov_server
