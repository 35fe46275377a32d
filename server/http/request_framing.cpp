/*
 * Judges from the headers alone whether a request's body may be read, and gives the first refusal
 * found. One pass counts the length and encoding headers and keeps the last value of each; the
 * checks after it rely on those counts, so a number is parsed only from a single Content-Length
 * without a Transfer-Encoding.
 */
#include "server/http/request_framing.h"

#include <strings.h>

#include <charconv>
#include <string_view>

namespace jov_server {

namespace {

bool NameIs(const std::string& name, std::string_view wanted) {
  return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

FramingVerdict CheckFraming(const HeaderList& headers, std::uint64_t bodyLimit) {
  int lengths = 0;
  int encodings = 0;
  std::string length;
  std::string transfer;
  for (const auto& [name, value] : headers) {
    if (NameIs(name, "Content-Encoding")) return {415, "a request body with a Content-Encoding is not accepted"};
    if (NameIs(name, "Content-Length")) {
      ++lengths;
      length = value;
    } else if (NameIs(name, "Transfer-Encoding")) {
      ++encodings;
      transfer = value;
    }
  }
  if (encodings > 1 || (encodings == 1 && !NameIs(transfer, "chunked"))) {
    return {400, "only Transfer-Encoding: chunked is accepted"};
  }
  if (encodings == 1 && lengths > 0) return {400, "Transfer-Encoding and Content-Length together"};
  if (lengths > 1) return {400, "more than one Content-Length"};
  std::uint64_t declared = 0;
  if (lengths == 1) {
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    // AllDigits refuses an empty value, signs and blanks; `ec` catches digits beyond 64 bits, such
    // as 18446744073709551616.
    if (!AllDigits(length) || ec != std::errc() || end != length.data() + length.size()) {
      return {400, "a Content-Length that is not a number"};
    }
  }
  // With a limit of 0, "Content-Length: 0" still passes.
  if (bodyLimit == 0 && (encodings == 1 || declared > 0)) return {400, "this request takes no body"};
  // A chunked body gets here with `declared` still 0, so its size is not judged here.
  if (declared > bodyLimit) return {413, "the request body is larger than this request accepts"};
  return {};
}

}  // namespace jov_server
