// HMAC-SHA256 with a key of any length (libsodium's), as the raw 32 bytes:
// what signs the console's cookies, authenticates the audit log's entries
// and tells the service's keys apart.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

std::string HmacSha256(std::string_view key, std::string_view text);

}  // namespace jov_server
