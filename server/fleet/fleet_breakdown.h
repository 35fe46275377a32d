// The fleet at a glance: devices by the release they were sent last, by
// how that update went, and by the group their tags place them in, for
// /metrics and the console alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "server/storage/storage.h"

namespace jov_server {

struct FleetBreakdown {
  FleetFigures figures;
  std::map<std::string, std::uint64_t> byRelease;  // release number -> devices
  std::map<std::string, std::uint64_t> byOutcome;
  std::map<std::string, std::uint64_t> byGroup;    // every group, the empty ones too
  std::map<std::string, std::uint64_t> rollouts;   // state -> rollouts
};

// The groups are rules over tags, so the devices of each are counted from
// the accounts' tags, as an update check places them.
std::optional<FleetBreakdown> ReadFleetBreakdown(Storage& storage);

}  // namespace jov_server
