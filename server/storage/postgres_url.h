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

// One of the servers a multi-host URL names ("host=a,b" or
// "postgresql://a:5432,b:5432/..."), as libpq's keywords for it alone.
struct PostgresHost {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// Each server the URL names when it names more than one; empty for one
// (or for a URL libpq cannot read, which the caller reports).
std::vector<PostgresHost> PostgresHostsOf(const std::string& url);

// The text with each secret replaced by "***" and its trailing line end
// dropped.
std::string Scrubbed(std::string text, const std::vector<std::string>& secrets);

}  // namespace jov_server
