// Which release a device gets: the one it is pinned to; else the release
// of the first group (by position) whose rule it meets; else, and when
// that group follows no release yet, the release of the group "default".
// While a rollout takes the device's group to a new release, a device in
// a wave already opened gets the new release, the others the group's
// earlier one; a device that joined the group after the rollout began
// waits for its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace jov_server {

inline constexpr const char* kDefaultGroup = "default";

struct ReleaseChoice {
  std::optional<std::int64_t> release;  // none: nothing published for it
  std::string group;                    // the device's group
  bool pinned = false;
  // The rollout that gave it the release, and the device's wave in it.
  std::optional<std::int64_t> rollout;
  std::int64_t wave = 0;
};

ReleaseChoice ChooseRelease(std::string_view serial, const DevicePlacement& placement);

}  // namespace jov_server
