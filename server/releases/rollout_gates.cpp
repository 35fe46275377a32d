/*
 * Judges a single rollout from its counts per wave and stores nothing: the step it returns is for
 * the caller to write. Failures and endings are summed over the waves opened so far, and both halt
 * limits are tested before any advance, so a rollout past a limit halts even when its wave has
 * succeeded.
 */
#include "server/releases/rollout_gates.h"

namespace jov_server {

RolloutStep JudgeRollout(const RolloutRecord& rollout, std::size_t waveCount, const std::vector<WaveCounts>& counts,
                         std::int64_t now) {
  RolloutStep step;
  if (rollout.state != "running") return step;
  std::uint64_t failed = 0;
  std::uint64_t ended = 0;
  WaveCounts current;
  for (const WaveCounts& wave : counts) {
    if (wave.wave > rollout.wave) continue;
    failed += wave.failed;
    ended += wave.failed + wave.succeeded;
    if (wave.wave == rollout.wave) current = wave;
  }
  if (failed > static_cast<std::uint64_t>(rollout.maxFailures)) {
    step.kind = RolloutStep::Kind::kHalt;
    step.why = std::to_string(failed) + " devices failed, more than " + std::to_string(rollout.maxFailures);
    return step;
  }
  // Multiplied out to stay in whole numbers: at 10 %, 2 failed of 20 ended gives 200 > 200 and
  // goes on, 3 of 20 halts.
  if (ended > 0 && ended >= static_cast<std::uint64_t>(rollout.minSample) &&
      failed * 100 > static_cast<std::uint64_t>(rollout.maxFailurePercent) * ended) {
    step.kind = RolloutStep::Kind::kHalt;
    step.why = std::to_string(failed) + " of " + std::to_string(ended) + " devices that ended failed, more than " +
               std::to_string(rollout.maxFailurePercent) + " %";
    return step;
  }
  if (now - rollout.waveStarted < rollout.waveSeconds) return step;
  // At 95 %, a wave of 10 devices needs all 10, since 900 < 950. An empty wave passes, as 0 < 0 is
  // false.
  if (current.succeeded * 100 < static_cast<std::uint64_t>(rollout.successPercent) * current.devices) return step;
  step.kind = static_cast<std::size_t>(rollout.wave) + 1 < waveCount ? RolloutStep::Kind::kNextWave
                                                                      : RolloutStep::Kind::kDone;
  return step;
}

}  // namespace jov_server
