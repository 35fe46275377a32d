// The proxy settings as Windows keeps them, read the way browsers read
// them: a proxy list ("host:port", or per scheme "http=host:port;
// https=host:port", the first usable one), and a bypass list of host
// patterns separated by ";" or spaces ("*.example.com", "10.*",
// "<local>" for names without a dot). Plain text work, on every platform,
// so that its tables run in every build.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The proxy for `scheme` ("http" or "https") as "http://host:port"; "" for
// none. An entry for another scheme is passed over; a bare entry serves
// every scheme.
std::string ProxyFromList(std::string_view list, std::string_view scheme);

// Whether `host` (a name or an address, without port) is to be reached
// directly; patterns compare without regard to case.
bool HostBypassesProxy(std::string_view host, std::string_view bypassList);

}  // namespace platform
