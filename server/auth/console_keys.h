// The console's sign-in without server-side sessions: the session cookie
// names the operator and its times and carries an HMAC over them and the
// operator's password hash, made with a key every instance shares (kept in
// the database). A changed password or a removed operator ends every
// session at once; signing out is kept per operator as a time, before
// which no cookie is taken. Each form carries a CSRF token, an HMAC of the
// session cookie (or of the sign-in form's own cookie), so a page of
// another site cannot post one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jov_server {

// A session cookie's fields, as read before its MAC is checked.
struct ConsoleClaims {
  std::string name;
  std::int64_t issued = 0;   // Unix milliseconds
  std::int64_t expires = 0;  // Unix seconds
};

class ConsoleKeys {
 public:
  // `key`: 32 random bytes.
  explicit ConsoleKeys(std::string key);

  // A fresh random key, as hex text for the settings.
  static std::string NewKeyText();
  // The key of its hex text; none when it is not one.
  static std::optional<ConsoleKeys> FromText(std::string_view hex);

  std::string SessionValue(const ConsoleClaims& claims, std::string_view passwordHash) const;
  // The claims of a value whose MAC matches `passwordHash`: `hashOf` is
  // asked for the named operator's hash ("" when there is none).
  template <typename HashOf>
  std::optional<ConsoleClaims> Check(std::string_view value, HashOf hashOf) const {
    const std::optional<ConsoleClaims> claims = Parse(value);
    if (!claims) return std::nullopt;
    const std::optional<std::string> hash = hashOf(claims->name);
    if (!hash || hash->empty() || !Same(SessionValue(*claims, *hash), value)) return std::nullopt;
    return claims;
  }

  std::string CsrfToken(std::string_view cookieValue) const;
  bool CsrfMatches(std::string_view cookieValue, std::string_view token) const;

  static std::optional<ConsoleClaims> Parse(std::string_view value);

 private:
  std::string Mac(std::string_view purpose, std::string_view text) const;
  static bool Same(std::string_view a, std::string_view b);

  std::string key_;
};

// A random value for the sign-in form's cookie.
std::string NewLoginNonce();

}  // namespace jov_server
