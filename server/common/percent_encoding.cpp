/*
 * Both directions make one pass over the bytes and rely on the shared hex helpers for the digits.
 * Decoding never fails, since malformed escapes are copied through.
 */
#include "server/common/percent_encoding.h"

#include "server/common/hex.h"

namespace jov_server {

std::string PercentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so "%4" at the end is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes the whole escape, so a decoded character is not
        // decoded again: "%252B" gives "%2B", and "%2B" gives "+" even when plusIsSpace is set.
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string PercentEncoded(std::string_view text, bool keepSlash) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HexDigit(byte >> 4, true));
      out.push_back(HexDigit(byte, true));
    }
  }
  return out;
}

}  // namespace jov_server
