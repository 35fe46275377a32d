// A PostgreSQL URL's password kept out of every message: where it stands
// in the URL, and every form in which libpq may repeat it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

// The URL with its password (in the user part or as a parameter) replaced
// by "***", for messages.
std::string RedactedPostgresUrl(std::string_view url);

// Every form in which the URL's password could appear in a message, the
// longest first.
std::vector<std::string> SecretsOf(const std::string& url);

// The text with each secret replaced by "***" and its trailing line end
// dropped.
std::string Scrubbed(std::string text, const std::vector<std::string>& secrets);

}  // namespace jov_server
