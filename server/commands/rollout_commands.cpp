/*
 * Starts staged rollouts, changes their state and prints how their waves stand, on a storage that
 * the caller has opened. Starting resolves the release first and then runs StartRollout inside an
 * audited step; pause, resume and abort share one path through ChangeRolloutState. Showing the
 * status judges the rollouts before reading them, so it can change stored state too. Waves are
 * counted from 0 in the records and from 1 in what is printed.
 */
#include "server/commands/rollout_commands.h"

#include <cinttypes>
#include <cstdio>

#include "server/common/clock.h"
#include "server/fleet/fleet_actions.h"
#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/releases/release_reference.h"
#include "server/releases/rollout_keeper.h"
#include "server/releases/rollout_start.h"
#include "server/releases/rollout_waves.h"

namespace jov_server {

namespace {

// The release must be found and usable before the audited step begins, because its number goes
// into the audit entry, which is built before the callback runs.
int StartFromCommand(Storage& storage, const CommandLine& commandLine) {
  const FoundRelease found = UsableRelease(FindReleaseByReference(storage, commandLine.release));
  if (found.lookup != ReleaseLookup::kFound) return CommandFailed(found.message);
  const ReleaseRecord& release = *found.release;
  std::string error;
  std::optional<StartedRollout> started;
  const bool ok = storage.Audited(
      CommandLineEntry("rollout start", commandLine.name, "",
                       "release=" + std::to_string(release.id) + " waves=" + commandLine.rolloutOptions.waves),
      [&] {
        // The result is kept outside the callback, since the report below needs the new rollout's
        // number, its previous release and its wave sizes. An empty result fails the audited step,
        // with the reason in error.
        started = StartRollout(storage, commandLine.name, release.id, commandLine.rolloutOptions, UnixSeconds(),
                               error);
        return started.has_value();
      });
  if (!ok) return CommandFailed(error.empty() ? storage.LastError() : error);
  std::uint64_t devices = 0;
  // The total is the sum of the waves: sizes 5, 20 and 75 are reported as 100 devices in waves of
  // 5 20 75.
  for (const std::uint64_t size : started->waveSizes) devices += size;
  std::printf("rollout %" PRId64 ": group %s from release %s to %" PRId64 ", %" PRIu64 " devices in waves of",
              started->id, commandLine.name.c_str(), ReleaseText(started->previousRelease).c_str(), release.id,
              devices);
  for (const std::uint64_t size : started->waveSizes) std::printf(" %" PRIu64, size);
  std::printf("; wave 1 is open\n");
  return 0;
}

// Pause, resume or abort, from the states where each makes sense.
int ChangeRollout(Storage& storage, const CommandLine& commandLine) {
  // Anything that is neither pause nor resume becomes "abort". RunRolloutCommand sends its default
  // case here, so a new rollout command needs its own case there first, or it would abort a
  // rollout.
  const char* action = commandLine.command == Command::kRolloutPause    ? "pause"
                       : commandLine.command == Command::kRolloutResume ? "resume"
                                                                        : "abort";
  const ActionResult result = ChangeRolloutState(storage, CommandLineActor(), commandLine.rollout, action);
  if (result.status != ActionStatus::kDone) return CommandFailed(result.message);
  std::printf("%s\n", result.message.c_str());
  return 0;
}

// Shows one rollout when a number was given, otherwise all of them. The list is read after
// judging; the other order would print states and waves from before the judgement.
int ShowRollouts(Storage& storage, const CommandLine& commandLine) {
  // Judged first, so that what is shown is up to date.
  JudgeRollouts(storage, UnixSeconds());
  const auto rollouts = storage.Rollouts();
  if (!rollouts) return CommandFailed("cannot read the rollouts: " + storage.LastError());
  bool found = false;
  for (const RolloutRecord& rollout : *rollouts) {
    // Numbers are compared as text, so "7" finds rollout 7 but "07" does not.
    if (!commandLine.rollout.empty() && std::to_string(rollout.id) != commandLine.rollout) continue;
    found = true;
    std::printf("rollout %" PRId64 ": group %s, release %s -> %" PRId64 ", %s", rollout.id, rollout.group.c_str(),
                ReleaseText(rollout.previousReleaseId).c_str(), rollout.releaseId, rollout.state.c_str());
    if (!rollout.why.empty()) std::printf(" (%s)", rollout.why.c_str());
    std::printf(", waves %s, wave %" PRId64 " open\n", rollout.waves.c_str(), rollout.wave + 1);
    const auto counts = storage.RolloutCounts(rollout, UnixSeconds());
    if (!counts) return CommandFailed("cannot read the outcomes: " + storage.LastError());
    const std::vector<WaveCounts> all = EveryWave(rollout, *counts);
    std::printf("  %-5s %8s %8s %8s %10s %8s %10s\n", "WAVE", "DEVICES", "WAITING", "SENT", "SUCCEEDED", "FAILED",
                "CONFIRMED");
    for (const WaveCounts& wave : all) {
      // Waiting is derived: of 20 devices with 5 sent, 15 wait. The values are unsigned, so sent
      // must not exceed devices. Waves past the rollout's current one are marked as not open.
      std::printf("  %-5" PRId64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %10" PRIu64 " %8" PRIu64 " %10" PRIu64 "%s\n",
                  wave.wave + 1, wave.devices, wave.devices - wave.sent, wave.sent, wave.succeeded, wave.failed,
                  wave.confirmed, wave.wave > rollout.wave ? "  (not open)" : "");
    }
  }
  // An empty result is an error only if a certain rollout was asked for; a database without
  // rollouts is a normal state and returns 0.
  if (!found && !commandLine.rollout.empty()) return CommandFailed("no rollout " + commandLine.rollout);
  if (!found) std::printf("no rollout yet\n");
  return 0;
}

}  // namespace

// Expects only rollout commands, as RunReleaseCommand sorts them out beforehand. The default case
// covers pause, resume and abort.
int RunRolloutCommand(Storage& storage, const CommandLine& commandLine) {
  switch (commandLine.command) {
    case Command::kRolloutStart:
      return StartFromCommand(storage, commandLine);
    case Command::kRolloutStatus:
      return ShowRollouts(storage, commandLine);
    default:
      return ChangeRollout(storage, commandLine);
  }
}

}  // namespace jov_server
