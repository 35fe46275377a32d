/*
 * Joins three storage reads into one set of counts, and gives none at all when one read fails.
 */
#include "server/fleet/fleet_breakdown.h"

#include "server/releases/release_choice.h"

namespace jov_server {

std::optional<FleetBreakdown> ReadFleetBreakdown(Storage& storage) {
  auto figures = storage.Figures();
  const auto groups = storage.Groups();
  const auto devices = storage.FleetDevices();
  if (!figures || !groups || !devices) return std::nullopt;
  FleetBreakdown out;
  for (const auto& [release, outcome, count] : figures->lastRelease) {
    out.byRelease[std::to_string(release)] += count;
    out.byOutcome[outcome] += count;
  }
  out.byGroup[kDefaultGroup] = 0;
  for (const DeviceGroup& group : *groups) out.byGroup[group.name] = 0;
  for (const FleetDevice& device : *devices) {
    // Only the group of the choice is used here; the release it comes with is ignored.
    ++out.byGroup[ChooseRelease(device.serial, {std::nullopt, device.tags, *groups, {}, {}}).group];
  }
  out.rollouts.insert(figures->rolloutStates.begin(), figures->rolloutStates.end());
  // Moved last, because the loops above still read from `figures`.
  out.figures = std::move(*figures);
  return out;
}

}  // namespace jov_server
