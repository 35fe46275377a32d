// A rollout's waves: their sizes as the maker writes them ("1,5%,25%,100%":
// one device, then up to 5 % of the group, 25 %, all), and which devices
// are in which. The order is a hash of the serial and the rollout, so it
// is fixed for the rollout, differs between rollouts, and spreads every
// model and customer over the waves instead of taking them in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

struct WaveSize {
  bool percent = false;
  std::uint64_t value = 0;  // devices, or percent of the group, in all up to this wave
};

// None with `error` set: sizes must grow, and the last be 100%.
std::optional<std::vector<WaveSize>> ParseWaves(std::string_view text, std::string& error);

// Each serial's wave (0 first). Wave k holds the devices beyond the waves
// before it up to its size in all, a percentage rounded up (5 % of ten
// devices is one); a wave no larger than those before stays empty.
std::vector<std::pair<std::string, std::int64_t>> AssignWaves(std::vector<std::string> serials,
                                                              std::int64_t rolloutId,
                                                              const std::vector<WaveSize>& waves);

// The counts of every wave of the rollout, the empty ones (which the
// database has no row for) too.
std::vector<WaveCounts> EveryWave(const RolloutRecord& rollout, const std::vector<WaveCounts>& counts);

}  // namespace jov_server
