/*
 * Parses the text with inet_pton and writes it back with inet_ntop, so that spellings of one
 * address, such as "::1" and "0:0:0:0:0:0:0:1", come out equal.
 */
#include "server/common/address_text.h"

#include <arpa/inet.h>

namespace jov_server {

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const std::string word(text);
  char canonical[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, word.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
  } else if (inet_pton(AF_INET6, word.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], canonical, sizeof canonical);
    } else {
      inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    }
  } else {
    return std::nullopt;
  }
  return std::string(canonical);
}

}  // namespace jov_server
