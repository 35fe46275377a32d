// The console's pages as HTML, from what the routes read: the fleet at a
// glance, a page of devices, one device, the releases and rollouts, the
// audit log. Buttons are shown to operators only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/console/console_layout.h"
#include "server/fleet/fleet_breakdown.h"
#include "server/fleet/release_section.h"
#include "server/releases/release_choice.h"
#include "server/storage/storage.h"

namespace jov_server {

inline constexpr std::uint64_t kDevicesPerPage = 50;
inline constexpr std::size_t kAuditPerPage = 100;

struct OverviewView {
  FleetBreakdown fleet;
  std::uint64_t accounts = 0;
  std::vector<CheckInBucket> checkIns;
  std::vector<OutcomeBucket> outcomes;
  std::int64_t bucketSeconds = 0;
  std::int64_t hours = 0;
  std::int64_t now = 0;
};
std::string OverviewPage(const ConsoleUser& user, const OverviewView& view, const std::string& notice);

std::string DeviceListPage(const ConsoleUser& user, const std::string& search, std::uint64_t page,
                           const DevicePage& devices);

struct DeviceView {
  DeviceRecord record;
  DevicePlacement placement;
  ReleaseChoice choice;
  std::vector<DeviceUpdate> updates;
  std::vector<LogRecord> logs;
  std::vector<ReleaseRecord> releases;
};
std::string DevicePageHtml(const ConsoleUser& user, const DeviceView& view, const std::string& notice);

std::string ReleasesPage(const ConsoleUser& user, const ReleasesView& view, const std::string& notice);

std::string AuditPageHtml(const ConsoleUser& user, const std::vector<AuditEntry>& entries);

}  // namespace jov_server
