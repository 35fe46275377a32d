// Tables retention_policy and retention_runs, and the removals a
// retention run makes from logs, update_outcomes and rollout_devices: each
// one batch in one short transaction, so that no lock is held long.
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// Counts are unsigned in the program and signed 64-bit in the database. The cast keeps the value
// up to 2^63 - 1.
Value Count(std::uint64_t count) { return Value::Int(static_cast<std::int64_t>(count)); }
Value Limit(std::size_t limit) { return Value::Int(static_cast<std::int64_t>(limit)); }

}  // namespace

std::optional<RetentionPolicy> SqlStorage::ReadRetentionPolicy() {
  RetentionPolicy policy;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT logs_days, outcomes_days, releases_days, audit_days, audit_archive FROM retention_policy WHERE id = 1");
    if (!rows) return false;
    // The policy is one row with id 1. Its absence is a failure and not a policy of zeros, so that
    // a caller does not remove anything by periods nobody set.
    if (rows->Empty()) return conn.Fail("no retention policy");
    policy = {rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2), rows->Int(0, 3), rows->Text(0, 4)};
    return true;
  });
  if (!ok) return std::nullopt;
  return policy;
}

// Changes the row with id 1 and does not create it, so that row has to exist beforehand.
bool SqlStorage::SetRetentionPolicy(const RetentionPolicy& policy) {
  return Statement(
      "UPDATE retention_policy SET logs_days = ?1, outcomes_days = ?2, releases_days = ?3, audit_days = ?4, "
      "audit_archive = ?5 WHERE id = 1",
      {Value::Int(policy.logsDays), Value::Int(policy.outcomesDays), Value::Int(policy.releasesDays),
       Value::Int(policy.auditDays), Value::Text(policy.auditArchive)});
}

// Takes the run if it is free, that is finished or with its lease run out, and if there is reason
// to: `anyDay`, a later day, or a run left unfinished. After day 10 is finished, a claim for day
// 10 gets false and one for day 11 gets true. If the holder stops halfway through day 10, finished
// stays 0, and once lease_until is below `now` another can claim day 10 again.
std::optional<bool> SqlStorage::ClaimRetentionRun(std::string_view holder, std::int64_t day, std::int64_t now,
                                                  std::int64_t leaseSeconds, bool anyDay) {
  bool claimed = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // One statement: of instances that claim at once, one changes the row.
    const auto updated = conn.Exec(
        "UPDATE retention_runs SET day = ?1, holder = ?2, lease_until = ?3, finished = 0 "
        "WHERE id = 1 AND (finished > 0 OR lease_until < ?4) AND (?5 = 1 OR day < ?1 OR finished = 0)",
        {Value::Int(day), Value::Text(holder), Value::Int(now + leaseSeconds), Value::Int(now),
         Value::Int(anyDay ? 1 : 0)});
    if (!updated) return false;
    // No row changed means that the run is held by another or already done for the day. That is an
    // answer of false, while a failed query returns nothing.
    claimed = updated->Changed() > 0;
    return true;
  });
  if (!ok) return std::nullopt;
  return claimed;
}

// False tells the holder that the run is no longer its own: another has claimed it or it is
// finished. The lease's end is not checked, so a holder that is late can still renew as long as no
// other has claimed the run in between.
std::optional<bool> SqlStorage::RenewRetentionRun(std::string_view holder, std::int64_t now,
                                                  std::int64_t leaseSeconds) {
  bool renewed = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto updated =
        conn.Exec("UPDATE retention_runs SET lease_until = ?2 WHERE id = 1 AND holder = ?1 AND finished = 0",
                  {Value::Text(holder), Value::Int(now + leaseSeconds)});
    if (!updated) return false;
    renewed = updated->Changed() > 0;
    return true;
  });
  if (!ok) return std::nullopt;
  return renewed;
}

// The counts are added to the totals in the row, so `removed` must hold only what has not been
// reported before. If B has claimed the run that A held, A's call still adds its counts but leaves
// finished at 0, and B goes on holding the run.
bool SqlStorage::FinishRetentionRun(std::string_view holder, std::int64_t now, const RetentionCounts& removed) {
  // What was removed counts whoever holds the run by now; the run is
  // finished by its holder only.
  return Statement(
      "UPDATE retention_runs SET finished = CASE WHEN holder = ?1 AND finished = 0 THEN ?2 ELSE finished END, "
      "logs = logs + ?3, outcomes = outcomes + ?4, memberships = memberships + ?5, releases = releases + ?6, "
      "store_files = store_files + ?7, audit_entries = audit_entries + ?8 WHERE id = 1",
      {Value::Text(holder), Value::Int(now), Count(removed.logs), Count(removed.outcomes), Count(removed.memberships),
       Count(removed.releases), Count(removed.storeFiles), Count(removed.auditEntries)});
}

std::optional<RetentionRunState> SqlStorage::RetentionRun() {
  RetentionRunState state;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT day, holder, lease_until, finished, logs, outcomes, memberships, releases, store_files, "
        "audit_entries FROM retention_runs WHERE id = 1");
    if (!rows) return false;
    if (rows->Empty()) return conn.Fail("no retention runs' row");
    // Columns 4 to 9 are the totals, in the order in which the counts are filled just below; the
    // SELECT list has to keep that order.
    const auto count = [&](std::size_t column) { return static_cast<std::uint64_t>(rows->Int(0, column)); };
    state = {rows->Int(0, 0), rows->Text(0, 1), rows->Int(0, 2), rows->Int(0, 3),
             {count(4), count(5), count(6), count(7), count(8), count(9)}};
    return true;
  });
  if (!ok) return std::nullopt;
  return state;
}

// Deletes at most `limit` logs received before `before`, the oldest first, and returns their
// records, as the rows can no longer be read afterwards. The order of the returned records is not
// set. Fewer than `limit` means that no older log was left.
std::optional<std::vector<LogRecord>> SqlStorage::RemoveLogsBefore(std::int64_t before, std::size_t limit) {
  std::vector<LogRecord> removed;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    removed.clear();
    const auto rows = conn.Exec(
        "DELETE FROM logs WHERE (serial, path) IN (SELECT serial, path FROM logs WHERE received < ?1 "
        "ORDER BY received LIMIT ?2) RETURNING serial, path, size, received",
        {Value::Int(before), Limit(limit)});
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      removed.push_back({rows->Text(i, 0), rows->Text(i, 1), static_cast<std::uint64_t>(rows->Int(i, 2)),
                         rows->Int(i, 3)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return removed;
}

// One step of a walk through the table in key order. The caller passes batch.next as the next
// `after` until it comes back empty. Keys compare by serial first and release second, so (A, 5)
// follows (A, 3) and (B, 1) follows (A, 9).
std::optional<OutcomeBatch> SqlStorage::RemoveOutcomesBefore(std::int64_t before, const OutcomeKey& after,
                                                             std::size_t limit) {
  OutcomeBatch batch;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    batch = OutcomeBatch{};
    // A page of the table by its key, so that the walk reads each row
    // once however many it keeps.
    const auto page = conn.Exec(
        "SELECT serial, release_id FROM update_outcomes WHERE (serial, release_id) > (?1, ?2) "
        "ORDER BY serial, release_id LIMIT ?3",
        {Value::Text(after.serial), Value::Int(after.releaseId), Limit(limit)});
    if (!page) return false;
    if (page->Empty()) return true;
    // The page's last key is the upper bound of the delete, which so looks at the rows of this
    // page and no others, even if rows are added behind it meanwhile. Of outcomes of one device
    // sent at the same time, the one with the higher release number counts as the latest and
    // stays.
    const std::size_t last = page->Count() - 1;
    // Each device keeps its latest outcome (the release it was sent last,
    // as the fleet's figures read it), and an outcome stays while a
    // rollout of its release is not over or ended since `before`.
    const auto deleted = conn.Exec(
        "DELETE FROM update_outcomes WHERE (serial, release_id) IN (SELECT o.serial, o.release_id "
        "FROM update_outcomes o WHERE (o.serial, o.release_id) > (?1, ?2) AND (o.serial, o.release_id) <= (?3, ?4) "
        "AND o.sent_at < ?5 AND o.ended_at < ?5 AND o.confirmed_at < ?5 "
        "AND EXISTS (SELECT 1 FROM update_outcomes l WHERE l.serial = o.serial AND "
        "(l.sent_at > o.sent_at OR (l.sent_at = o.sent_at AND l.release_id > o.release_id))) "
        "AND NOT EXISTS (SELECT 1 FROM rollouts r WHERE (r.release_id = o.release_id OR "
        "r.previous_release_id = o.release_id) AND (r.state NOT IN ('done', 'aborted') OR r.ended >= ?5)))",
        {Value::Text(after.serial), Value::Int(after.releaseId), Value::Text(page->Text(last, 0)),
         Value::Int(page->Int(last, 1)), Value::Int(before)});
    if (!deleted) return false;
    batch.removed = deleted->Changed();
    // A full page may have more behind it, a short one is the end. The key still serves when its
    // row has just been deleted, since it is compared and not looked up. If the table ends exactly
    // with a full page, one more call finds an empty page and ends the walk.
    if (page->Count() == limit) batch.next = OutcomeKey{page->Text(last, 0), page->Int(last, 1)};
    return true;
  });
  if (!ok) return std::nullopt;
  return batch;
}

// Deletes at most `limit` device rows of rollouts that ended before `before`; the rollouts' own
// rows stay. The check for ended above 0 spares a finished rollout without an end time, which
// would otherwise look like the oldest of all.
std::optional<std::uint64_t> SqlStorage::RemoveMembershipsBefore(std::int64_t before, std::size_t limit) {
  std::uint64_t removed = 0;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto deleted = conn.Exec(
        "DELETE FROM rollout_devices WHERE (rollout_id, serial) IN (SELECT d.rollout_id, d.serial "
        "FROM rollout_devices d JOIN rollouts r ON r.id = d.rollout_id "
        "WHERE r.state IN ('done', 'aborted') AND r.ended > 0 AND r.ended < ?1 LIMIT ?2)",
        {Value::Int(before), Limit(limit)});
    if (!deleted) return false;
    removed = deleted->Changed();
    return true;
  });
  if (!ok) return std::nullopt;
  return removed;
}

}  // namespace jov_server
