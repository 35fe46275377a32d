// The console's sign-in without server-side sessions: the session cookie
// names the operator and its times and carries an HMAC over them and the
// operator's password hash, made with a key every instance shares (kept in
// the service's secrets file, never in the database). After a rotation the
// keys before it still verify for a while, so no one is signed out at once. A changed password or a removed operator ends every
// session at once; signing out is kept per operator as a time, before
// which no cookie is taken. Each form carries a CSRF token, an HMAC of the
// session cookie (or of the sign-in form's own cookie), so a page of
// another site cannot post one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

// A session cookie's fields, as read before its MAC is checked.
struct ConsoleClaims {
  std::string name;
  std::int64_t issued = 0;   // Unix milliseconds
  std::int64_t expires = 0;  // Unix seconds
};

class ConsoleKeys {
 public:
  // `keys`: 32 random bytes each; the first signs, every one verifies.
  explicit ConsoleKeys(std::vector<std::string> keys);

  std::string SessionValue(const ConsoleClaims& claims, std::string_view passwordHash) const;
  // The claims of a value whose MAC matches `passwordHash`: `hashOf` is
  // asked for the named operator's hash ("" when there is none).
  template <typename HashOf>
  std::optional<ConsoleClaims> Check(std::string_view value, HashOf hashOf) const {
    const std::optional<ConsoleClaims> claims = Parse(value);
    if (!claims) return std::nullopt;
    const std::optional<std::string> hash = hashOf(claims->name);
    if (!hash || hash->empty()) return std::nullopt;
    for (const std::string& key : keys_) {
      if (Same(SessionValueWith(key, *claims, *hash), value)) return claims;
    }
    return std::nullopt;
  }

  std::string CsrfToken(std::string_view cookieValue) const;
  bool CsrfMatches(std::string_view cookieValue, std::string_view token) const;

  static std::optional<ConsoleClaims> Parse(std::string_view value);

 private:
  static std::string Mac(const std::string& key, std::string_view purpose, std::string_view text);
  static std::string SessionValueWith(const std::string& key, const ConsoleClaims& claims,
                                      std::string_view passwordHash);
  static bool Same(std::string_view a, std::string_view b);

  std::vector<std::string> keys_;
};

// A random value for the sign-in form's cookie.
std::string NewLoginNonce();

}  // namespace jov_server
