/*
 * Checks a reply's fixed opening bytes before its URL is used.
 */
#include "manual/manual_reply.h"

#include <cstring>
#include <string_view>

#include "protocol/replies.h"

bool IsManualReply(const char* reply, std::int32_t length) {
  // Also turns away a negative length, which the cast below would make huge.
  if (length < 2) return false;
  const auto size = static_cast<std::size_t>(length);
  return size >= kManualReplyPrefix.size() + kPlainHttpScheme.size() &&
         std::memcmp(reply, kManualReplyPrefix.data(), kManualReplyPrefix.size()) == 0 &&
         std::memcmp(reply + kManualReplyPrefix.size(), kPlainHttpScheme.data(), kPlainHttpScheme.size()) == 0;
}
