/*
 * Converts between the two encodings one code point at a time: a decoder reads a character and
 * advances the index, the bounded converter checks that it fits, and an appender writes it. The
 * unbounded converters call the bounded ones with a capacity that any input fits.
 */
#include "text/utf.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`; malformed input yields
// U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  // char may be signed; without the cast a byte such as 0xE3 could be negative and pass for ASCII.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0), values past the last code point and encoded
  // surrogates.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

// Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone surrogate
// becomes U+FFFD and uses up one unit, so the unit after it is decoded on its own.
char32_t DecodeUtf16(std::u16string_view s, std::size_t& i) {
  const char16_t unit = s[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      const char16_t low = s[i++];
      return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
    }
    return kReplacement;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16Bounded(std::string_view utf8, std::size_t capacity) {
  std::u16string out;
  // Keeps capacity - 1 below from wrapping round to a huge limit.
  if (capacity == 0) return out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = DecodeUtf8(utf8, i);
    const std::size_t units = cp < 0x10000 ? 1 : 2;
    // Stops at the first character that does not fit, even if a shorter one follows: with capacity
    // 3, "a" and a surrogate pair give just "a".
    if (out.size() + units > capacity - 1) break;
    AppendUtf16(out, cp);
  }
  return out;
}

std::string Utf16ToUtf8Bounded(std::u16string_view utf16, std::size_t capacity) {
  std::string out;
  if (capacity == 0) return out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size();) {
    const char32_t cp = DecodeUtf16(utf16, i);
    const std::size_t bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (out.size() + bytes > capacity - 1) break;
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  // One unit per byte is enough: four bytes make at most two units, and a malformed byte makes
  // one.
  return Utf8ToUtf16Bounded(utf8, utf8.size() + 1);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  // A unit needs at most three bytes; a surrogate pair needs four for its two units.
  return Utf16ToUtf8Bounded(utf16, utf16.size() * 3 + 1);
}

// A field filled to its full width has no NUL and is returned whole. The view points into `field`,
// which must outlive it.
std::string_view CStringField(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width};
}
