/*
 * Checks the judgement that moves a rollout on, from its settings, the counts per wave and the
 * current time. Each row gives one such state and expects it to stay, open the next wave, finish
 * or halt. The judgement gets the time as an argument, so no row has to wait.
 */
#include "server/releases/rollout_gates.h"

#include <gtest/gtest.h>

namespace jov_server {
namespace {

using Kind = RolloutStep::Kind;

// The wave starts at 1000 and lasts at least 600, so 1600 is the first moment the next one may
// open.
RolloutRecord Running(std::int64_t wave) {
  RolloutRecord rollout;
  rollout.state = "running";
  rollout.wave = wave;
  rollout.waveStarted = 1000;
  rollout.waveSeconds = 600;
  rollout.successPercent = 90;
  rollout.maxFailures = 3;
  rollout.maxFailurePercent = 20;
  rollout.minSample = 10;
  return rollout;
}

// Success is judged on the newest wave: 8 of 10 is 80% and waits, 9 of 10 is exactly 90% and
// passes. Failures add up over the opened waves: 1 and 3 make 4, past the limit of 3. Three
// failures are within that count, but among 13 results they are about 23%, over the 20% limit, and
// the sample of 10 is reached.
TEST(RolloutGatesTest, WavesOpenAfterTheirTimeAndSuccessAndHaltOnFailures) {
  struct Case {
    const char* what;
    RolloutRecord rollout;
    std::vector<WaveCounts> counts;  // wave, devices, sent, succeeded, failed, confirmed
    std::int64_t now;
    Kind kind;
  };
  RolloutRecord paused = Running(0);
  paused.state = "paused";
  const Case cases[] = {
      {"all succeeded, least time not over", Running(0), {{0, 1, 1, 1, 0, 1}}, 1500, Kind::kStay},
      {"all succeeded, time over", Running(0), {{0, 1, 1, 1, 0, 1}}, 1600, Kind::kNextWave},
      {"too few succeeded", Running(1), {{0, 1, 1, 1, 0, 0}, {1, 10, 10, 8, 0, 0}}, 9999, Kind::kStay},
      {"enough succeeded", Running(1), {{0, 1, 1, 1, 0, 0}, {1, 10, 10, 9, 0, 0}}, 9999, Kind::kNextWave},
      {"an empty wave passes", Running(1), {{0, 1, 1, 1, 0, 0}, {2, 5, 0, 0, 0, 0}}, 9999, Kind::kNextWave},
      {"the last wave done", Running(2), {{2, 4, 4, 4, 0, 0}}, 9999, Kind::kDone},
      {"failures past the count", Running(1), {{0, 1, 1, 0, 1, 0}, {1, 50, 50, 40, 3, 0}}, 1001, Kind::kHalt},
      {"at the count: not past", Running(1), {{0, 1, 1, 1, 0, 0}, {1, 50, 30, 27, 3, 0}}, 1001, Kind::kStay},
      {"one of two failed: below the least sample", Running(0), {{0, 2, 2, 1, 1, 0}}, 1001, Kind::kStay},
      {"share past its limit once the sample is there", Running(1), {{0, 1, 1, 1, 0, 0}, {1, 20, 12, 9, 3, 0}}, 1001,
       Kind::kHalt},
      {"unopened waves do not count", Running(0), {{0, 1, 1, 1, 0, 0}, {1, 20, 20, 0, 20, 0}}, 1001, Kind::kStay},
      {"a paused rollout stays", paused, {{0, 1, 1, 1, 0, 1}}, 9999, Kind::kStay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With three waves in all, wave 2 is the last, which is why that row expects the end and not
    // another wave.
    const RolloutStep step = JudgeRollout(c.rollout, 3, c.counts, c.now);
    EXPECT_EQ(step.kind, c.kind);
    // A reason is given for a halt and for nothing else.
    EXPECT_EQ(step.why.empty(), c.kind != Kind::kHalt) << step.why;
  }
}

}  // namespace
}  // namespace jov_server
