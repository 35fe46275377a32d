// When a running rollout moves on: the next wave opens once the current
// one has had its least time and enough of its devices succeeded; the
// rollout halts by itself when failures in the waves opened so far pass
// their limit, as a count, or as a share once enough devices have ended
// (so one failure of two devices is not 50 %).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

struct RolloutStep {
  enum class Kind { kStay, kNextWave, kDone, kHalt } kind = Kind::kStay;
  std::string why;  // of a halt
};

RolloutStep JudgeRollout(const RolloutRecord& rollout, std::size_t waveCount, const std::vector<WaveCounts>& counts,
                         std::int64_t now);

}  // namespace jov_server
