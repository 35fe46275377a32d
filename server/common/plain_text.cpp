/*
 * Both public functions walk the text one UTF-8 sequence at a time through SequenceAt and test the
 * decoded character with IsControl. IsPlainText stops at the first bad sequence or control
 * character, while EscapedForTerminal writes it as an escape and goes on.
 */
#include "server/common/plain_text.h"

#include <cstdio>

namespace jov_server {

namespace {

// The length of the UTF-8 sequence at `at` (0: no valid one: cut short,
// overlong, a surrogate or past U+10FFFF) and the character it holds.
std::size_t SequenceAt(std::string_view text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ones, and leads
  // above 0xF4 would pass U+10FFFF.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4                                     ? 4
                                                                                                : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // Keeps the lead's payload bits: a length of 2 masks with 0x1F, so C3 A9 gives 0x03, then 0x03
  // << 6 | 0x29 = 0xE9.
  code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length, kLeast catches overlong forms the lead does not show: E0 80 80 decodes to
  // 0, below 0x800.
  if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

std::string Escape(const char* format, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, format, value);
  return escaped;
}

}  // namespace

bool IsPlainText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = 0;
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0 || IsControl(code)) return false;
    at += length;
  }
  return true;
}

std::string EscapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = 0;
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      out += Escape("\\x%02x", static_cast<unsigned char>(text[at]));
      // Skips a single byte, so that a valid character right after a broken lead survives: C3 41
      // becomes "\xc3A".
      ++at;
      continue;
    }
    if (IsControl(code)) {
      out += Escape(code < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(code));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace jov_server
