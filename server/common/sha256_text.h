// The SHA-256 of a text as 64 lowercase hex digits: the key of a stored
// list, and what the database keeps of a session id.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

std::string Sha256Hex(std::string_view text);

}  // namespace jov_server
