#include "update/client_announcement.h"

#include <cstring>

namespace {

constexpr char kAnnouncement[] = "Client Update: http://";
constexpr std::size_t kAnnouncementSize = sizeof kAnnouncement - 1;
// The address starts inside the announcement, with its "http://".
constexpr std::size_t kAddressOffset = 15;

}  // namespace

bool ParseClientAnnouncement(const char* reply, std::size_t length, std::string* address) {
  if (length < kAnnouncementSize || std::memcmp(reply, kAnnouncement, kAnnouncementSize) != 0) return false;
  const char* start = reply + kAddressOffset;
  address->assign(start, strnlen(start, length - kAddressOffset));
  return true;
}
