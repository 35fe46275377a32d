// The proxy the user's system says to use for an address. On Windows that
// is the system's proxy settings, as browsers use them: a proxy set by
// hand with its bypass list, or automatic configuration (a script or
// discovery), which the system resolves. On Linux the system's word is
// the usual http_proxy, https_proxy and no_proxy variables, which libcurl
// reads by itself.
#pragma once

#include <optional>
#include <string>

namespace platform {

// "http://host:port", or "" to connect directly; none when the system has
// nothing to say (libcurl's own reading of the variables then applies).
std::optional<std::string> SystemProxyFor(const std::string& url);

}  // namespace platform
