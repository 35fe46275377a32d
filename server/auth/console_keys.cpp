/*
 * Signs and verifies the console's session cookies and CSRF tokens with HMACs, keeping no state
 * but the keys. A session value is built from the claims and the password hash; to check one, its
 * fields are parsed, the value is built anew under each key in turn, and the two texts are
 * compared whole. CSRF tokens are made from the cookie's text in the same way.
 */
#include "server/auth/console_keys.h"

#include <sodium.h>

#include <charconv>
#include <vector>

#include "server/common/hmac_sha256.h"

namespace jov_server {

namespace {

std::string Base64Url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The length macro counts the terminating zero, which must not end up in the cookie.
  out.resize(out.find('\0'));
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is given, so decoding fails on a stray
  // character instead of stopping there.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12x". A spelling like "007" passes as 7, but
  // Check then rebuilds the value with "7" and the comparison fails.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

ConsoleKeys::ConsoleKeys(std::vector<std::string> keys) : keys_(std::move(keys)) {}

std::string ConsoleKeys::Mac(const std::string& key, std::string_view purpose, std::string_view text) {
  std::string input(purpose);
  // The purpose and the zero byte go in front so that a MAC made for "session" cannot serve as one
  // for "csrf" under the same key.
  input += '\0';
  input += text;
  return Base64Url(HmacSha256(key, input));
}

bool ConsoleKeys::Same(std::string_view a, std::string_view b) {
  // The lengths must agree first, as sodium_memcmp reads a.size() bytes from both. Its time does
  // not depend on where the bytes differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "NAME.ISSUED.EXPIRES.MAC", the name in base64url.
std::string ConsoleKeys::SessionValue(const ConsoleClaims& claims, std::string_view passwordHash) const {
  // The key list must not be empty: front() on an empty vector is undefined.
  return SessionValueWith(keys_.front(), claims, passwordHash);
}

std::string ConsoleKeys::SessionValueWith(const std::string& key, const ConsoleClaims& claims,
                                          std::string_view passwordHash) {
  const std::string fields =
      Base64Url(claims.name) + "." + std::to_string(claims.issued) + "." + std::to_string(claims.expires);
  std::string signedText = fields;
  signedText += '\0';
  // The password hash is signed but not written into the value, so a new password changes the
  // expected MAC and old cookies stop matching.
  signedText += passwordHash;
  return fields + "." + Mac(key, "session", signedText);
}

// Proves nothing about the value: the MAC is not looked at here, and neither Parse nor Check
// compares `expires` with the clock, which is left to the caller.
std::optional<ConsoleClaims> ConsoleKeys::Parse(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Stops at a fifth part, so a long run of dots costs little: "a.1.2.m.x" yields five parts and
    // is refused below.
    if (dot == std::string_view::npos || parts.size() > 4) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  const std::optional<std::string> name = FromBase64Url(parts[0]);
  const std::optional<std::int64_t> issued = Number(parts[1]);
  const std::optional<std::int64_t> expires = Number(parts[2]);
  if (!name || name->empty() || !issued || !expires) return std::nullopt;
  return ConsoleClaims{*name, *issued, *expires};
}

std::string ConsoleKeys::CsrfToken(std::string_view cookieValue) const {
  return Mac(keys_.front(), "csrf", cookieValue);
}

bool ConsoleKeys::CsrfMatches(std::string_view cookieValue, std::string_view token) const {
  // Without a cookie the MAC would cover an empty text and be the same for everyone.
  if (cookieValue.empty()) return false;
  for (const std::string& key : keys_) {
    if (Same(Mac(key, "csrf", cookieValue), token)) return true;
  }
  return false;
}

// 24 bytes encode to exactly 32 characters.
std::string NewLoginNonce() { return Base64Url(RandomBytes(24)); }

}  // namespace jov_server
