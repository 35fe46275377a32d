/*
 * Makes the tokens, checks their form, hashes them and takes them out of a request header.
 * BearerToken yields the text, LooksLikeApiToken can turn away a wrong form cheaply, and
 * ApiTokenHash gives the value to look up.
 */
#include "server/auth/api_tokens.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "server/common/sha256_text.h"

namespace jov_server {

namespace {

// 256 bits at 6 bits a character fill 42 characters and leave 4 bits over, hence the 43 below; the
// two constants must change together.
constexpr std::size_t kTokenBytes = 32;
// 32 bytes in unpadded base64url.
constexpr std::size_t kEncodedLength = 43;

}  // namespace

std::string NewApiToken() {
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  char encoded[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // sodium_memzero is used because a plain memset of a buffer not read again may be optimised
  // away.
  sodium_memzero(bytes, sizeof bytes);
  std::string token = std::string(kApiTokenPrefix) + encoded;
  sodium_memzero(encoded, sizeof encoded);
  return token;
}

bool LooksLikeApiToken(std::string_view text) {
  if (text.size() != kApiTokenPrefix.size() + kEncodedLength || text.substr(0, kApiTokenPrefix.size()) != kApiTokenPrefix) {
    return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(kApiTokenPrefix.size()), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

std::string ApiTokenHash(std::string_view token) { return Sha256Hex(token); }

std::string BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The header's side alone is lowered, so kScheme must stay in lower case. "BEARER  abc " gives
    // "abc".
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

}  // namespace jov_server
