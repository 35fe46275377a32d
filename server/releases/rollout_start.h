// Starting a rollout: the group's devices as their next check would place
// them (a pinned device never moves, so it takes no part), each given its
// wave, and the rollout stored with the group's release as the one to go
// back to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

// rollout start's settings, with their defaults.
struct RolloutOptions {
  std::string waves = "1,5%,25%,100%";
  std::int64_t waveSeconds = 3600;
  std::int64_t successPercent = 95;
  std::int64_t maxFailures = 5;
  std::int64_t maxFailurePercent = 10;
  std::int64_t minSample = 10;
  std::int64_t reportSeconds = 6 * 3600;
};

struct StartedRollout {
  std::int64_t id = 0;
  std::optional<std::int64_t> previousRelease;
  std::vector<std::uint64_t> waveSizes;
};

// None with `error` set (nothing stored then).
std::optional<StartedRollout> StartRollout(Storage& storage, const std::string& group, std::int64_t releaseId,
                                           const RolloutOptions& options, std::int64_t now, std::string& error);

}  // namespace jov_server
