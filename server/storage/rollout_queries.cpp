// Tables rollouts, rollout_devices and update_outcomes: staged rollouts,
// each device's wave, and how each device's updates to a release went.
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// A full batch binds 100 rows of 3 values, 300 parameters. The rows left over go one by one, as in
// InsertFiles.
constexpr std::size_t kWavesPerInsert = 100;

// A macro, so that each statement below stays one literal: statements are
// known by their text's address.
#define JOV_ROLLOUT_COLUMNS                                                                                   \
  "SELECT id, group_name, release_id, previous_release_id, waves, wave, wave_started, wave_seconds, "         \
  "success_percent, max_failures, max_failure_percent, min_sample, report_seconds, state, why, created, "    \
  "ended FROM rollouts "

// Column numbers follow JOV_ROLLOUT_COLUMNS, so the two must change together. A NULL previous
// release leaves previousReleaseId empty.
RolloutRecord RolloutOfRow(const sql::Rows& rows, std::size_t i) {
  RolloutRecord r;
  r.id = rows.Int(i, 0);
  r.group = rows.Text(i, 1);
  r.releaseId = rows.Int(i, 2);
  if (!rows.IsNull(i, 3)) r.previousReleaseId = rows.Int(i, 3);
  r.waves = rows.Text(i, 4);
  r.wave = rows.Int(i, 5);
  r.waveStarted = rows.Int(i, 6);
  r.waveSeconds = rows.Int(i, 7);
  r.successPercent = rows.Int(i, 8);
  r.maxFailures = rows.Int(i, 9);
  r.maxFailurePercent = rows.Int(i, 10);
  r.minSample = rows.Int(i, 11);
  r.reportSeconds = rows.Int(i, 12);
  r.state = rows.Text(i, 13);
  r.why = rows.Text(i, 14);
  r.created = rows.Int(i, 15);
  r.ended = rows.Int(i, 16);
  return r;
}

// Appends to `rollouts` without clearing it. `sql` has to be a literal or another text that keeps
// its address, which is why the callers join the macro and their clause at compile time.
bool ReadRollouts(Connection& conn, const char* sql, std::vector<RolloutRecord>& rollouts) {
  const auto rows = conn.Exec(sql);
  if (!rows) return false;
  for (std::size_t i = 0; i < rows->Count(); ++i) rollouts.push_back(RolloutOfRow(*rows, i));
  return true;
}

// "INSERT ... VALUES (?1, ?2, ?3), ..." for `rows` rows, made once per size.
std::string WaveInsert(std::size_t rows) {
  std::string sql = "INSERT INTO rollout_devices (rollout_id, serial, wave) VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    // The row's first parameter: row 0 takes ?1 to ?3, row 1 ?4 to ?6, and row 99 of a full batch
    // ?298 to ?300.
    const std::size_t p = row * 3 + 1;
    sql += (row == 0 ? "(?" : ", (?") + std::to_string(p) + ", ?" + std::to_string(p + 1) + ", ?" +
           std::to_string(p + 2) + ")";
  }
  return sql;
}

}  // namespace

// A halted or paused rollout is still active, as it can go on and holds its group. The states
// listed have to match those that CreateRollout checks, or a group could get a second rollout
// while PlacementOf still reads the first.
bool ReadActiveRollouts(Connection& conn, std::vector<RolloutRecord>& rollouts) {
  return ReadRollouts(conn, JOV_ROLLOUT_COLUMNS "WHERE state IN ('running', 'paused', 'halted') ORDER BY id",
                      rollouts);
}

// Checks, numbers and stores a rollout with the wave of each device, all in one transaction under
// the rollouts' lock. The lock keeps two calls from both finding the group free, and keeps its
// releases from being retired between the check and the insert. `groupBusy`, which may be null,
// tells a group with an active rollout from the other failures.
std::optional<std::int64_t> SqlStorage::CreateRollout(const RolloutRecord& rollout,
                                                      const std::vector<std::pair<std::string, std::int64_t>>& waves,
                                                      bool* groupBusy) {
  static const std::string kBatch = WaveInsert(kWavesPerInsert);
  static const std::string kOne = WaveInsert(1);
  std::int64_t id = 0;
  bool busy = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    if (!conn.LockUntilCommit(kRolloutLock, "rollouts")) return false;
    const auto active = conn.Exec(
        "SELECT count(*) FROM rollouts WHERE group_name = ?1 AND state IN ('running', 'paused', 'halted')",
        {Value::Text(rollout.group)});
    if (!active) return false;
    if (active->Int(0, 0) != 0) {
      busy = true;
      return conn.Fail("the group " + rollout.group + " has a rollout that is not over");
    }
    // Checked again under the lock: a group removed meanwhile gets none.
    const auto group = conn.Exec("SELECT count(*) FROM device_groups WHERE name = ?1", {Value::Text(rollout.group)});
    if (!group) return false;
    // The group "default" is accepted without a row of its own; any other name has to be in
    // device_groups.
    if (group->Int(0, 0) == 0 && rollout.group != "default") return conn.Fail("no group " + rollout.group);
    // The previous release is checked as well, when there is one, so a rollout does not start with
    // either of its releases retired.
    if (!RefuseRetiredRelease(conn, rollout.releaseId) ||
        (rollout.previousReleaseId && !RefuseRetiredRelease(conn, *rollout.previousReleaseId))) {
      return false;
    }
    const auto last = conn.Exec("SELECT COALESCE(MAX(id), 0) FROM rollouts");
    if (!last) return false;
    // Starts at 1 in an empty table. The rollouts' lock taken above also keeps two rollouts from
    // getting the same number, so no lock of its own is needed for that.
    id = last->Int(0, 0) + 1;
    // The CAST gives the parameter a type when previousReleaseId is empty and a NULL is bound. The
    // column `ended` is not named, so it takes the table's default.
    const bool inserted = conn.Run(
        "INSERT INTO rollouts (id, group_name, release_id, previous_release_id, waves, wave, wave_started, "
        "wave_seconds, success_percent, max_failures, max_failure_percent, min_sample, report_seconds, state, why, "
        "created) VALUES (?1, ?2, ?3, CAST(?4 AS BIGINT), ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        {Value::Int(id), Value::Text(rollout.group), Value::Int(rollout.releaseId),
         rollout.previousReleaseId ? Value::Int(*rollout.previousReleaseId) : Value::NullText(),
         Value::Text(rollout.waves), Value::Int(rollout.wave), Value::Int(rollout.waveStarted),
         Value::Int(rollout.waveSeconds), Value::Int(rollout.successPercent), Value::Int(rollout.maxFailures),
         Value::Int(rollout.maxFailurePercent), Value::Int(rollout.minSample), Value::Int(rollout.reportSeconds),
         Value::Text(rollout.state), Value::Text(rollout.why), Value::Int(rollout.created)});
    if (!inserted) return false;
    std::size_t at = 0;
    while (at < waves.size()) {
      // For 230 devices this gives two inserts of 100 and thirty of one, so only the two static
      // texts are used.
      const std::size_t rows = waves.size() - at >= kWavesPerInsert ? kWavesPerInsert : 1;
      std::vector<Value> values;
      for (std::size_t row = 0; row < rows; ++row, ++at) {
        values.push_back(Value::Int(id));
        values.push_back(Value::Text(waves[at].first));
        values.push_back(Value::Int(waves[at].second));
      }
      if (!conn.Exec((rows == kWavesPerInsert ? kBatch : kOne).c_str(), values)) return false;
    }
    return true;
  });
  // Written whether the call succeeded or not, since a busy group makes it fail.
  if (groupBusy != nullptr) *groupBusy = busy;
  if (!ok) return std::nullopt;
  return id;
}

std::optional<std::vector<RolloutRecord>> SqlStorage::Rollouts() {
  std::vector<RolloutRecord> rollouts;
  if (!Call(CallMode::kStatements,
            [&](Connection& conn) { return ReadRollouts(conn, JOV_ROLLOUT_COLUMNS "ORDER BY id", rollouts); })) {
    return std::nullopt;
  }
  return rollouts;
}

// Changes the rollout only if it is still in the state and wave the caller read. If two instances
// both move it from wave 1 to wave 2, the first changes the row; the second finds no row in wave 1
// and gets false. False is thus no failure: the caller's record is out of date.
std::optional<bool> SqlStorage::UpdateRollout(const RolloutRecord& next, std::string_view expectedState,
                                              std::int64_t expectedWave) {
  bool changed = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const bool over = next.state == "done" || next.state == "aborted";
    // A rollout that ends may take its releases out of use.
    if (over && !StampReleasesInUse(conn, next.ended)) return false;
    // The end time is stored only for a final state and is 0 otherwise, whatever `next` holds,
    // because RemoveMembershipsBefore and RemoveOutcomesBefore judge a rollout's age by it.
    const auto updated = conn.Exec(
        "UPDATE rollouts SET wave = ?4, wave_started = ?5, state = ?6, why = ?7, ended = ?8 "
        "WHERE id = ?1 AND state = ?2 AND wave = ?3",
        {Value::Int(next.id), Value::Text(expectedState), Value::Int(expectedWave), Value::Int(next.wave),
         Value::Int(next.waveStarted), Value::Text(next.state), Value::Text(next.why),
         Value::Int(over ? next.ended : 0)});
    if (!updated) return false;
    changed = updated->Changed() > 0;
    if (!changed) NothingToAudit();
    // Only a rollout that is done hands its release to the group, in the same transaction, so the
    // devices do not fall back to the old release once the rollout stops being active. An aborted
    // one leaves the group's release as it was.
    if (!changed || next.state != "done") return true;
    return conn.Run("UPDATE device_groups SET release_id = ?2 WHERE name = ?1",
                    {Value::Text(next.group), Value::Int(next.releaseId)});
  });
  if (!ok) return std::nullopt;
  return changed;
}

// Counts per wave from the devices' outcomes for the rollout's release. A device without an
// outcome counts in the total alone. With `now` 1000 and reportSeconds 300, an unanswered sending
// that has waited since 690 counts as failed and one since 700 does not yet. Outcomes are matched
// by serial and release, so one recorded before the rollout began counts too.
std::optional<std::vector<WaveCounts>> SqlStorage::RolloutCounts(const RolloutRecord& rollout, std::int64_t now) {
  std::vector<WaveCounts> counts;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // An update that sent a list and never ended within the deadline
    // counts as failed, the deadline counted from the first sending no end
    // request answered; a confirmed one as succeeded whatever it said.
    const auto rows = conn.Exec(
        "SELECT d.wave, count(*), "
        "SUM(CASE WHEN o.serial IS NULL THEN 0 ELSE 1 END), "
        "SUM(CASE WHEN o.confirmed_at > 0 OR o.outcome = 'succeeded' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN o.confirmed_at = 0 AND (o.outcome = 'failed' OR (o.ended_at = 0 AND o.waiting_since < ?3)) "
        "THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN o.confirmed_at > 0 THEN 1 ELSE 0 END) "
        "FROM rollout_devices d LEFT JOIN update_outcomes o ON o.serial = d.serial AND o.release_id = ?2 "
        "WHERE d.rollout_id = ?1 GROUP BY d.wave ORDER BY d.wave",
        {Value::Int(rollout.id), Value::Int(rollout.releaseId), Value::Int(now - rollout.reportSeconds)});
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      // Columns 1 to 5 are the wave's devices, those with an outcome, the succeeded, the failed
      // and the confirmed. Confirmed devices are among the succeeded, so the columns do not add up
      // to the total.
      const auto count = [&](std::size_t column) { return static_cast<std::uint64_t>(rows->Int(i, column)); };
      counts.push_back({rows->Int(i, 0), count(1), count(2), count(3), count(4), count(5)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return counts;
}

// Makes the outcome row, or starts it afresh for a new sending by setting files_sent and ended_at
// back to 0. If a list is sent at 100 and again at 160 with no end between, sent_at becomes 160
// and waiting_since stays 100. If the device reports an end at 170 and gets a list at 200,
// waiting_since becomes 200.
bool SqlStorage::RecordReleaseSent(std::string_view serial, std::int64_t releaseId, std::int64_t now) {
  return Statement(
      "INSERT INTO update_outcomes (serial, release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at, "
      "waiting_since) VALUES (?1, ?2, ?3, 0, 0, 'sent', '', 0, ?3) ON CONFLICT (serial, release_id) DO UPDATE SET "
      "sent_at = excluded.sent_at, files_sent = 0, ended_at = 0, "
      // A check that follows one no end request answered does not restart
      // the report deadline.
      "waiting_since = CASE WHEN update_outcomes.ended_at = 0 AND update_outcomes.waiting_since > 0 "
      "THEN update_outcomes.waiting_since ELSE excluded.sent_at END, "
      // A device confirmed to hold the release keeps its confirmation.
      "outcome = CASE WHEN update_outcomes.confirmed_at > 0 THEN update_outcomes.outcome ELSE 'sent' END, "
      "reason = CASE WHEN update_outcomes.confirmed_at > 0 THEN update_outcomes.reason ELSE '' END",
      {Value::Text(serial), Value::Int(releaseId), Value::Int(now)});
}

// The database adds the one itself, so files sent at the same time are all counted, which reading
// the number first would not ensure. RecordReleaseEnd later takes a count of 0 to mean that
// nothing was downloaded.
bool SqlStorage::RecordReleaseFileSent(std::string_view serial, std::int64_t releaseId) {
  return Statement("UPDATE update_outcomes SET files_sent = files_sent + 1 WHERE serial = ?1 AND release_id = ?2",
                   {Value::Text(serial), Value::Int(releaseId)});
}

// Stores how the latest sending ended and confirms the device when no file was sent and it did not
// report a failure. A list sent at 100 and ended at 120 with no file between sets confirmed_at to
// 120; a further end at 180 leaves it at 120. With even one file sent, the device is confirmed
// only by a later check that needs none.
bool SqlStorage::RecordReleaseEnd(std::string_view serial, std::int64_t releaseId, std::int64_t now,
                                  UpdateOutcome outcome, std::string_view reason) {
  // RolloutCounts compares with "succeeded" and "failed", so the words must stay the same in both.
  // Any other outcome becomes "ended", which counts as neither unless the device is confirmed.
  const char* text = outcome == UpdateOutcome::kSucceeded ? "succeeded"
                     : outcome == UpdateOutcome::kFailed  ? "failed"
                                                          : "ended";
  // Nothing downloaded: the card holds the release as listed.
  return Statement(
      "UPDATE update_outcomes SET ended_at = ?3, outcome = ?4, reason = ?5, "
      "confirmed_at = CASE WHEN files_sent = 0 AND ?4 <> 'failed' AND confirmed_at = 0 THEN ?3 ELSE confirmed_at END "
      "WHERE serial = ?1 AND release_id = ?2",
      {Value::Text(serial), Value::Int(releaseId), Value::Int(now), Value::Text(text), Value::Text(reason)});
}

}  // namespace jov_server
