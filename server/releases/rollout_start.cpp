/*
 * Checks the wave text, the group and the release before anything is written, then works out the
 * group's devices, spreads them over the waves and stores rollout and assignment in one call.
 * Every refusal before that call leaves storage as it was. The result carries the group's former
 * release and the size of each wave, for the caller to show.
 */
#include "server/releases/rollout_start.h"

#include "server/releases/release_choice.h"
#include "server/releases/rollout_waves.h"

namespace jov_server {

std::optional<StartedRollout> StartRollout(Storage& storage, const std::string& group, std::int64_t releaseId,
                                           const RolloutOptions& options, std::int64_t now, std::string& error) {
  const auto waves = ParseWaves(options.waves, error);
  if (!waves) return std::nullopt;
  const auto groups = storage.Groups();
  const auto devices = storage.FleetDevices();
  const auto rollouts = storage.Rollouts();
  if (!groups || !devices || !rollouts) {
    error = "cannot read the fleet: " + storage.LastError();
    return std::nullopt;
  }
  StartedRollout started;
  // The default group is known even without a row of its own; it then has no previous release.
  bool known = group == kDefaultGroup;
  for (const DeviceGroup& existing : *groups) {
    if (existing.name == group) {
      known = true;
      started.previousRelease = existing.releaseId;
    }
  }
  if (!known) {
    error = "no group " + group;
    return std::nullopt;
  }
  // A group without a release compares unequal to any number, so its first rollout passes here.
  if (started.previousRelease == releaseId) {
    error = "the group " + group + " follows release " + std::to_string(releaseId) + " already";
    return std::nullopt;
  }
  std::vector<std::string> members;
  for (const FleetDevice& device : *devices) {
    if (device.pinned) continue;
    // Membership is worked out from the device's tags and the groups by the shared choice
    // function, and not by a second rule here that could drift from it.
    if (ChooseRelease(device.serial, {std::nullopt, device.tags, *groups, {}, {}}).group == group) {
      members.push_back(device.serial);
    }
  }
  // The number it will get, for the order of its devices (a rollout
  // started by another at the same moment only orders them differently).
  const std::int64_t expectedId = rollouts->empty() ? 1 : rollouts->back().id + 1;
  // Takes the last rollout listed to have the highest number: after 7, the order is made for 8.
  // The finished assignment is what gets stored, so the order is not worked out again from the
  // final number.
  const auto assigned = AssignWaves(std::move(members), expectedId, *waves);

  RolloutRecord rollout;
  rollout.group = group;
  rollout.releaseId = releaseId;
  rollout.previousReleaseId = started.previousRelease;
  rollout.waves = options.waves;
  rollout.waveStarted = rollout.created = now;
  rollout.waveSeconds = options.waveSeconds;
  rollout.successPercent = options.successPercent;
  rollout.maxFailures = options.maxFailures;
  rollout.maxFailurePercent = options.maxFailurePercent;
  rollout.minSample = options.minSample;
  rollout.reportSeconds = options.reportSeconds;
  rollout.state = "running";
  bool busy = false;
  const std::optional<std::int64_t> id = storage.CreateRollout(rollout, assigned, &busy);
  if (!id) {
    error = busy ? "the group " + group + " has a rollout that is not over (see: jov-update-server rollout status)"
                 : "cannot start the rollout: " + storage.LastError();
    return std::nullopt;
  }
  started.id = *id;
  // Sized by the waves, not by the devices, so that empty waves show as 0: three devices under
  // "1,5%,25%,100%" give 1, 0, 0, 2. AssignWaves numbers waves below this size, which keeps the
  // index in range.
  started.waveSizes.assign(waves->size(), 0);
  for (const auto& [serial, wave] : assigned) ++started.waveSizes[static_cast<std::size_t>(wave)];
  return started;
}

}  // namespace jov_server
