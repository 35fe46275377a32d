// Which release a device gets: the one it is pinned to; else the release
// of the first group (by position) whose rule it meets; else, and when
// that group follows no release yet, the release of the group "default".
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
};

ReleaseChoice ChooseRelease(std::string_view serial, const DevicePlacement& placement);

}  // namespace jov_server
