/*
 * Takes every rollout from storage, has the running ones judged by their counts, and writes each
 * step that is not a stay back as a changed copy of the record. A rollout whose counts or update
 * fail turns the result false, but the others are still judged.
 */
#include "server/releases/rollout_keeper.h"

#include "server/common/request_log.h"
#include "server/releases/rollout_gates.h"
#include "server/releases/rollout_waves.h"

namespace jov_server {

bool JudgeRollouts(Storage& storage, std::int64_t now) {
  const auto rollouts = storage.Rollouts();
  if (!rollouts) return false;
  bool ok = true;
  for (const RolloutRecord& rollout : *rollouts) {
    if (rollout.state != "running") continue;
    std::string error;
    const auto waves = ParseWaves(rollout.waves, error);
    const auto counts = storage.RolloutCounts(rollout, now);
    if (!waves) continue;  // checked when it started
    if (!counts) {
      ok = false;
      continue;
    }
    const RolloutStep step = JudgeRollout(rollout, waves->size(), *counts, now);
    if (step.kind == RolloutStep::Kind::kStay) continue;
    // The record as read is kept beside the changed copy, because its state and wave are what the
    // update is compared with.
    RolloutRecord next = rollout;
    switch (step.kind) {
      case RolloutStep::Kind::kNextWave:
        next.wave = rollout.wave + 1;
        next.waveStarted = now;
        break;
      case RolloutStep::Kind::kDone:
        next.state = "done";
        next.ended = now;
        break;
      case RolloutStep::Kind::kHalt:
        next.state = "halted";
        next.why = step.why;
        break;
      case RolloutStep::Kind::kStay:
        break;
    }
    // A halt or an end is the service's own change to the rollout, and
    // logged as such by the instance that makes it; a wave opening is not.
    std::optional<bool> changed;
    // Tells whether storage answered, not whether the row changed; the answer itself is left in
    // `changed` for the code after the audit.
    const auto update = [&] { return (changed = storage.UpdateRollout(next, rollout.state, rollout.wave)).has_value(); };
    if (next.state == "running") {
      update();
    } else {
      AuditEntry entry;
      entry.at = now;
      entry.actorKind = "service";
      entry.actor = "rollout keeper";
      entry.action = next.state == "done" ? "rollout done" : "rollout halt";
      entry.target = "rollout " + std::to_string(rollout.id);
      entry.before = "state=" + rollout.state;
      // Reads for example "state=halted (6 devices failed, more than 5)"; a rollout that is done
      // has no reason to add.
      entry.after = "state=" + next.state + (next.why.empty() ? "" : " (" + next.why + ")");
      storage.Audited(entry, update);
    }
    // Still empty when the update failed or was never run, and both count as an error. False means
    // the row no longer matched, as when another instance made the step first: no error, and
    // nothing to log here.
    if (!changed) {
      ok = false;
    } else if (*changed) {
      // Waves are stored from 0 and told from 1, so a step from wave 0 to wave 1 logs "wave 2
      // opened".
      LogMessage("rollout " + std::to_string(rollout.id) + " of " + rollout.group + ": " +
                 (next.state == "running" ? "wave " + std::to_string(next.wave + 1) + " opened"
                                          : next.state + (next.why.empty() ? "" : " (" + next.why + ")")));
    }
  }
  return ok;
}

}  // namespace jov_server
