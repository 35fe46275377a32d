// The programs' tokens (GET /metrics): "jovt_" and 32 random bytes in
// unpadded base64url, made by libsodium. The database keeps the SHA-256 of
// the whole text only, so a copy of it lets no one in; a lookup by that
// digest compares no secret byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

inline constexpr std::string_view kApiTokenPrefix = "jovt_";

std::string NewApiToken();
// Whether `text` has a token's form, before anything is looked up.
bool LooksLikeApiToken(std::string_view text);
// What the database keeps of it.
std::string ApiTokenHash(std::string_view token);

// The token of an "Authorization: Bearer TOKEN" header; "" when the header
// is not of that scheme.
std::string BearerToken(std::string_view header);

}  // namespace jov_server
