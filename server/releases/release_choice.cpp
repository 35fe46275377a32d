/*
 * Picks a device's group in one pass over the groups, then its release, and last lets an open
 * rollout replace that release. The pass goes on after the first match, since "default" may come
 * later in the list.
 */
#include "server/releases/release_choice.h"

#include "server/releases/group_rule.h"

namespace jov_server {

ReleaseChoice ChooseRelease(std::string_view serial, const DevicePlacement& placement) {
  ReleaseChoice choice;
  choice.group = kDefaultGroup;
  const DeviceGroup* fallback = nullptr;
  const DeviceGroup* own = nullptr;
  for (const DeviceGroup& group : placement.groups) {
    if (group.name == kDefaultGroup) {
      fallback = &group;
      continue;
    }
    std::string ignored;
    // A rule the database holds was checked when it was set; one that no
    // longer reads holds no device.
    const auto rule = ParseGroupRule(group.rule, ignored);
    if (own == nullptr && rule && RuleHolds(*rule, serial, placement.tags)) own = &group;
  }
  // Stays the device's own group even when the release comes from "default", so only that group's
  // rollouts count below.
  if (own != nullptr) choice.group = own->name;
  if (placement.pinnedRelease) {
    choice.release = placement.pinnedRelease;
    choice.pinned = true;
  } else if (own != nullptr && own->releaseId) {
    choice.release = own->releaseId;
  } else if (fallback != nullptr) {
    choice.release = fallback->releaseId;
  }
  if (choice.pinned) return choice;
  for (const RolloutRecord& rollout : placement.rollouts) {
    if (rollout.group != choice.group) continue;
    for (const DeviceWave& wave : placement.waves) {
      // With rollout.wave = 2, devices of waves 1 and 2 get the new release and one of wave 3
      // keeps the old; a device with no wave in this rollout matches nothing.
      if (wave.rolloutId == rollout.id && wave.wave <= rollout.wave) {
        choice.release = rollout.releaseId;
        choice.rollout = rollout.id;
        choice.wave = wave.wave;
      }
    }
  }
  return choice;
}

}  // namespace jov_server
