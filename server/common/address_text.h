// An IP address's one text form, in which addresses given on the command
// line and the addresses of clients are compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jov_server {

// IPv4 dotted, IPv6 as inet_ntop writes it, an IPv4-mapped IPv6 address as
// its IPv4 address (a dual-stack socket's form of an IPv4 client); none
// when `text` is not an address.
std::optional<std::string> CanonicalAddress(std::string_view text);

}  // namespace jov_server
