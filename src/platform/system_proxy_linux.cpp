#include "platform/system_proxy.h"

namespace platform {

// libcurl reads http_proxy, https_proxy and no_proxy itself.
std::optional<std::string> SystemProxyFor(const std::string&) { return std::nullopt; }

}  // namespace platform
