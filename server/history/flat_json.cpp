/*
 * Writes JSON strings and parses one-line objects whose values are strings or 64-bit integers.
 * ParseFlatObject drives a Reader, a cursor that moves forward through the line, and sorts the
 * values into two maps by type. A failed read may leave the cursor midway and the output partly
 * filled, so parsing stops at the first failure.
 */
#include "server/history/flat_json.h"

#include <charconv>
#include <cstdio>

namespace jov_server {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A newline is not skipped, which keeps an object to a single line.
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
  }
  bool Take(char c) {
    SkipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }
  char Peek() {
    SkipSpace();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  // Decodes up to the closing quote; text that runs out before it returns false.
  bool String(std::string& out) {
    out.clear();
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!CodePoint(out)) return false;
          break;
        default: return false;
      }
    }
    return false;
  }

  // from_chars refuses a value beyond 64 bits. Of "1.5" it takes the 1, and the caller then fails
  // on the point, where it expects a comma or brace.
  bool Number(std::int64_t& out) {
    SkipSpace();
    const char* begin = text_.data() + at_;
    const auto [end, ec] = std::from_chars(begin, text_.data() + text_.size(), out);
    if (ec != std::errc() || end == begin) return false;
    at_ += static_cast<std::size_t>(end - begin);
    return true;
  }

 private:
  bool Hex4(std::uint32_t& value) {
    if (at_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // \uXXXX, a surrogate pair as one character, written as UTF-8.
  bool CodePoint(std::string& out) {
    std::uint32_t code = 0;
    if (!Hex4(code)) return false;
    // A high surrogate must be followed by an escaped low one. D83D with DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
      at_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      // A low surrogate with no high one before it is no character and has no UTF-8 form.
      return false;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // E9 becomes C3 A9: the upper bits, 3, go into the lead byte and the low six, 0x29, into the
      // second.
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

bool ParseFlatObject(std::string_view line, FlatObject& object) {
  object = FlatObject{};
  Reader reader(line);
  if (!reader.Take('{')) return false;
  if (reader.Take('}')) return reader.AtEnd();
  for (;;) {
    std::string name;
    if (!reader.String(name) || !reader.Take(':')) return false;
    // Checked across both maps, since one name could otherwise appear once as a text and once as a
    // number.
    if (object.texts.count(name) != 0 || object.numbers.count(name) != 0) return false;
    if (reader.Peek() == '"') {
      std::string value;
      if (!reader.String(value)) return false;
      object.texts.emplace(std::move(name), std::move(value));
    } else {
      std::int64_t value = 0;
      if (!reader.Number(value)) return false;
      object.numbers.emplace(std::move(name), value);
    }
    if (reader.Take('}')) return reader.AtEnd();
    // After a comma the loop demands another name, so a trailing comma is refused.
    if (!reader.Take(',')) return false;
  }
}

}  // namespace jov_server
