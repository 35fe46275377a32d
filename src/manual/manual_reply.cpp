#include "manual/manual_reply.h"

#include <cstring>
#include <string_view>

namespace {
constexpr std::string_view kManualPrefix = "PDF AT: http://";
}  // namespace

bool IsManualReply(const char* reply, std::int32_t length) {
  if (length < 2) return false;
  return static_cast<std::size_t>(length) >= kManualPrefix.size() &&
         std::memcmp(reply, kManualPrefix.data(), kManualPrefix.size()) == 0;
}
