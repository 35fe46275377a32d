// The client a request comes from. Behind a reverse proxy every peer is
// the proxy; only a peer named as a trusted proxy may say whom it
// forwards (X-Real-IP), since any other client could claim any address.
#pragma once

#include <string>
#include <vector>

namespace jov_server {

// `realIp` when `peer` is one of `trustedProxies` and `realIp` is an IPv4
// or IPv6 address, else `peer`.
std::string ClientAddress(const std::string& peer, const std::string& realIp,
                          const std::vector<std::string>& trustedProxies);

// Whether the client reached the service over TLS: a trusted proxy that
// ended the TLS connection says so with "X-Forwarded-Proto: https"; no
// other peer is believed.
bool CameOverTls(const std::string& peer, const std::string& forwardedProto,
                 const std::vector<std::string>& trustedProxies);

}  // namespace jov_server
