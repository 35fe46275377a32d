// Checks of how a request says where its body ends, before any of the body
// is read. A proxy in front and this server must never disagree about
// that, so anything ambiguous is refused and the connection closed: a
// Transfer-Encoding other than exactly "chunked", one together with a
// Content-Length, several or non-numeric Content-Length headers. Bodies
// are never unpacked: any Content-Encoding is refused.
#pragma once

#include <cstdint>
#include <string>

#include "server/http/http_message.h"

namespace jov_server {

struct FramingVerdict {
  int status = 0;  // 0: acceptable
  std::string why;
};

// `bodyLimit` is the largest body the route reads (0: none at all).
FramingVerdict CheckFraming(const HeaderList& headers, std::uint64_t bodyLimit);

}  // namespace jov_server
