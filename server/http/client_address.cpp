#include "server/http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace jov_server {

std::string ClientAddress(const std::string& peer, const std::string& realIp,
                          const std::vector<std::string>& trustedProxies) {
  if (realIp.empty() || std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end()) {
    return peer;
  }
  // Written back as the address's own text form, so that one client is
  // counted under one key whatever spelling the proxy used.
  char text[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, realIp.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) {
    return text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, realIp.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) {
    return text;
  }
  return peer;
}

bool CameOverTls(const std::string& peer, const std::string& forwardedProto,
                 const std::vector<std::string>& trustedProxies) {
  return forwardedProto == "https" &&
         std::find(trustedProxies.begin(), trustedProxies.end(), peer) != trustedProxies.end();
}

}  // namespace jov_server
