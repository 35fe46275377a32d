/*
 * Matches a reply against a fixed opening and copies out the address that begins inside it.
 */
#include "update/client_announcement.h"

#include <cstring>
#include <string>

#include "protocol/replies.h"

namespace {

const std::string kAnnouncement = std::string(kClientAnnouncementPrefix) + std::string(kPlainHttpScheme);
// The address starts inside the announcement, with its "http://".
constexpr std::size_t kAddressOffset = kClientAnnouncementPrefix.size();

}  // namespace

bool ParseClientAnnouncement(const char* reply, std::size_t length, std::string* address) {
  // The length test comes first, so that memcmp never reads past a short reply.
  if (length < kAnnouncement.size() || std::memcmp(reply, kAnnouncement.data(), kAnnouncement.size()) != 0) {
    return false;
  }
  const char* start = reply + kAddressOffset;
  // The bound is what remains after the offset, for a reply without a NUL.
  address->assign(start, strnlen(start, length - kAddressOffset));
  return true;
}
