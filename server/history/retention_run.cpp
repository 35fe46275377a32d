/*
 * Carries out one retention run: ApplyRetention reads the policy, claims the run, lets a Run do
 * the removing, then records the counts and appends an audit entry. Run works through logs,
 * outcomes, releases and audit entries in that order, mostly in batches with Between after a full
 * one. Its steps share the report they fill and stopped_, which a failure sets so that later steps
 * do not start; what went before the failure stays counted.
 */
#include "server/history/retention_run.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "server/common/clock.h"
#include "server/common/hex.h"
#include "server/history/audit_archive.h"
#include "server/history/log_removal.h"
#include "server/releases/content_store.h"
#include "server/releases/store_prune.h"
#include "server/storage/audit_chain.h"

namespace jov_server {

namespace {

constexpr std::int64_t kDaySeconds = 86400;
// Notes a run keeps (a log index full of foreign paths must not fill the
// report); the rest are counted.
constexpr std::size_t kMaxNotes = 10;

bool KeepsEverything(const RetentionPolicy& policy) {
  return policy.logsDays == 0 && policy.outcomesDays == 0 && policy.releasesDays == 0 && policy.auditDays == 0;
}

// Keeps references to its constructor's arguments, so it must not outlive them. policy_ refers to
// the policy inside the report, which has to be filled in before the steps run.
class Run {
 public:
  Run(Storage& storage, const ServiceSecrets& secrets, const RetentionPlaces& places, const std::string& holder,
      std::int64_t now, const RetentionLimits& limits, const RetentionPause& pause, RetentionReport& report)
      : storage_(storage), secrets_(secrets), places_(places), holder_(holder), now_(now), limits_(limits),
        pause_(pause), report_(report), policy_(report.policy) {}

  void All() {
    Logs();
    if (!stopped_) Outcomes();
    if (!stopped_) Releases();
    if (!stopped_) Audit();
    // Pushed directly, since Note would only count it: the list is full by now. Thirteen notes
    // come out as ten and "and 3 more".
    if (notesLeft_ > 0) report_.notes.push_back("and " + std::to_string(notesLeft_) + " more");
  }

 private:
  // The cutoff for an age in days: with now_ at 1728000000, 30 days give 1728000000 - 2592000 =
  // 1725408000. Zero days means keep for ever, so each step returns before asking for a cutoff.
  std::int64_t Before(std::int64_t days) const { return now_ - days * kDaySeconds; }

  void Note(std::string text) {
    if (report_.notes.size() < kMaxNotes) {
      report_.notes.push_back(std::move(text));
    } else {
      ++notesLeft_;
    }
  }
  void Fail(std::string text) {
    report_.status = RetentionReport::Status::kFailed;
    Note(std::move(text));
    stopped_ = true;
  }
  // Returns false so that Between can pass the failure straight on; the storage's error text is
  // read before another storage call can replace it.
  bool Failed(const std::string& what) {
    Fail(what + ": " + storage_.LastError());
    return false;
  }

  // Between two batches: the pause, and the lease renewed. False: stop.
  bool Between() {
    const auto worked = std::chrono::steady_clock::now() - batchBegan_;
    // With restPerWork at 4, a batch of 250 ms rests 1000 ms; one of 10 ms would rest 40 ms, which
    // the least pause raises to 100 ms. Rounding up keeps a fraction of a millisecond from being
    // lost.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(worked * limits_.restPerWork);
    const bool rested = pause_(std::max(limits_.pause, rest));
    // Restarted after the pause, so the rest is not counted as work; the lease renewal below
    // counts towards the next batch.
    batchBegan_ = std::chrono::steady_clock::now();
    if (!rested) {
      Fail("stopped before it ended (the rest is left for the next run)");
      return false;
    }
    // Takes the clock anew, as now_ stays at the run's start and would not move the lease on. No
    // value means the storage failed, false that this holder no longer has the run.
    const std::optional<bool> renewed = storage_.RenewRetentionRun(holder_, UnixSeconds(), limits_.leaseSeconds);
    if (!renewed) return Failed("cannot renew the run's lease");
    if (!*renewed) {
      Fail("another instance took the run over");
      return false;
    }
    return true;
  }

  void Logs() {
    if (policy_.logsDays == 0) return;
    // A note rather than a failure, so the later steps still run; the folder that is set but
    // cannot be opened below stops the run.
    if (!places_.logs) {
      Note("logs: kept, this run has no logs folder (retention run --logs)");
      return;
    }
    // A folder that cannot be opened keeps its rows too: removing them
    // would leave its logs unindexed.
    const int folder = open(places_.logs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      Fail("logs: kept, the logs folder " + places_.logs->string() + " cannot be opened: " + std::strerror(errno));
      return;
    }
    // Opened only as a test; LogRemoval opens the folder by its path for itself.
    close(folder);
    LogRemoval removal(*places_.logs);
    const std::int64_t before = Before(policy_.logsDays);
    for (;;) {
      // The rows first, then their files: a run stopped between the two
      // leaves files no row names (check-store lists them), never a row
      // naming a log that is gone while a device was told it is stored.
      const auto rows = storage_.RemoveLogsBefore(before, limits_.batchRows);
      if (!rows) {
        Failed("logs");
        return;
      }
      for (const LogRecord& row : *rows) {
        std::string error;
        // The row is already gone, so a file that stays is noted and the batch goes on.
        if (!removal.Remove(row, error)) Note("logs: " + error);
      }
      // Done before Between, so that no device's lock is held through the pause, and after the
      // whole batch, when a folder's last log of the batch is gone too.
      removal.RemoveEmptiedFolders();
      report_.removed.logs += rows->size();
      // A short batch is the last. With 2000 old rows and batches of 1000, a third call finds none
      // and ends the loop.
      if (rows->size() < limits_.batchRows || !Between()) return;
    }
  }

  void Outcomes() {
    if (policy_.outcomesDays == 0) return;
    const std::int64_t before = Before(policy_.outcomesDays);
    OutcomeKey after;
    for (;;) {
      const auto batch = storage_.RemoveOutcomesBefore(before, after, limits_.batchRows);
      if (!batch) {
        Failed("outcomes");
        return;
      }
      report_.removed.outcomes += batch->removed;
      // The end is told by a missing next key, not by a small count as for the memberships below.
      // A failed Between leaves through the same break, which is why the next loop tests stopped_.
      if (!batch->next || !Between()) break;
      after = *batch->next;
    }
    while (!stopped_) {
      const auto removed = storage_.RemoveMembershipsBefore(before, limits_.batchRows);
      if (!removed) {
        Failed("rollout memberships");
        return;
      }
      report_.removed.memberships += *removed;
      if (*removed < limits_.batchRows || !Between()) return;
    }
  }

  void Releases() {
    if (policy_.releasesDays == 0) return;
    const auto retired = storage_.RetireReleasesUnusedSince(Before(policy_.releasesDays), now_);
    if (!retired) {
      Failed("releases");
      return;
    }
    report_.removed.releases += retired->size();
    // Also what a run stopped earlier left of the lists retired then.
    for (;;) {
      const auto removed = storage_.RemoveRetiredReleaseFiles(limits_.batchRows);
      if (!removed) {
        Failed("retired releases' files");
        return;
      }
      // Kept apart from Between: running out of rows goes on to the store's files, while a stop
      // leaves the whole step.
      if (*removed < limits_.batchRows) break;
      if (!Between()) return;
    }
    if (!places_.store) {
      Note("store files: kept, this run has no content store it may write (retention run --store prunes it)");
      return;
    }
    // The files go once no list names them (store_prune.h: alone on the
    // store, so no create under way has found one).
    PrunedStore pruned;
    std::string error;
    const bool pruneOk = PruneStore(storage_, ContentStore(*places_.store), pruned, error);
    // Added before the result is looked at, so files removed by a prune that then failed are still
    // reported.
    report_.removed.storeFiles += pruned.files;
    if (!pruneOk) Fail("store files: " + error);
  }

  void Audit() {
    if (policy_.auditDays == 0) return;
    if (policy_.auditArchive.empty()) {
      Fail("audit: not cut, no archive folder is set (retention set --audit-archive DIR)");
      return;
    }
    const auto target = storage_.LastAuditEntryBefore(Before(policy_.auditDays));
    const auto cut = storage_.CurrentAuditCut();
    // The outer optional of cut is empty when reading failed; the inner one is empty when the log
    // has not been cut yet.
    if (!target || !cut) {
      Failed("audit");
      return;
    }
    if (*cut) {
      // The new cut and its archive continue from the recorded one, so that one must check out
      // against the secrets first.
      const std::string problem = AuditCutProblem(**cut, secrets_);
      if (!problem.empty()) {
        Fail("audit: not cut, " + problem);
        return;
      }
    }
    std::int64_t from = *cut ? (*cut)->head.count : 0;
    // Nothing new is old enough: returning here also avoids writing an archive with no entries.
    if (*target <= from) return;
    // Written and durable before a single entry goes.
    std::filesystem::path written;
    std::string error;
    if (!WriteAuditArchive(storage_, secrets_, *cut, *target, policy_.auditArchive, written, error)) {
      Fail("audit: not cut, " + error);
      return;
    }
    report_.archive = written.string();
    while (from < *target) {
      // From 2000 to a target of 4500 in batches of 1000, the cuts end at 3000, 4000 and 4500, and
      // 2500 entries are counted. The archive already covers the whole range, so a run stopped
      // midway leaves archived entries in the log.
      const std::int64_t next = std::min(from + static_cast<std::int64_t>(limits_.batchRows), *target);
      const std::optional<bool> moved = storage_.CutAuditLog(from, next, now_);
      if (!moved) {
        Failed("audit");
        return;
      }
      if (!*moved) {
        Fail("audit: another cut was made meanwhile");
        return;
      }
      report_.removed.auditEntries += static_cast<std::uint64_t>(next - from);
      from = next;
      if (from < *target && !Between()) return;
    }
  }

  Storage& storage_;
  const ServiceSecrets& secrets_;
  const RetentionPlaces& places_;
  const std::string& holder_;
  // Fixed for the whole run, so all cutoffs are measured from one moment however long the batches
  // take.
  const std::int64_t now_;
  const RetentionLimits& limits_;
  const RetentionPause& pause_;
  RetentionReport& report_;
  const RetentionPolicy& policy_;
  bool stopped_ = false;
  std::size_t notesLeft_ = 0;
  std::chrono::steady_clock::time_point batchBegan_ = std::chrono::steady_clock::now();
};

std::string DaysText(std::int64_t days) { return days == 0 ? "for ever" : std::to_string(days) + " days"; }

}  // namespace

std::string RetentionHolderName() {
  char host[256] = {};
  // The last byte is held back as a terminator, since a name cut short may come without one. On
  // failure the host part is left empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::uint8_t random[4];
  // Tells apart holders whose host name and process number are equal, as can happen in containers.
  randombytes_buf(random, sizeof random);
  return std::string(host) + " pid " + std::to_string(getpid()) + " " + HexOf(random, sizeof random);
}

std::string RetentionCountsText(const RetentionCounts& c) {
  return "logs " + std::to_string(c.logs) + ", outcomes " + std::to_string(c.outcomes) + ", memberships " +
         std::to_string(c.memberships) + ", releases retired " + std::to_string(c.releases) + ", store files " +
         std::to_string(c.storeFiles) + ", audit entries " + std::to_string(c.auditEntries);
}

std::string RetentionPolicyText(const RetentionPolicy& p) {
  return "logs " + DaysText(p.logsDays) + ", outcomes " + DaysText(p.outcomesDays) + ", releases " +
         DaysText(p.releasesDays) + ", audit " + DaysText(p.auditDays) +
         (p.auditArchive.empty() ? std::string() : " (archived to " + p.auditArchive + ")");
}

RetentionReport ApplyRetention(Storage& storage, const ServiceSecrets& secrets, const RetentionPlaces& places,
                               const std::string& holder, const RetentionActor& actor, bool anyDay,
                               const RetentionLimits& limits, const RetentionPause& pause) {
  RetentionReport report;
  const std::int64_t now = UnixSeconds();
  const std::optional<RetentionPolicy> policy = storage.ReadRetentionPolicy();
  if (!policy) {
    report.status = RetentionReport::Status::kFailed;
    report.notes.push_back("cannot read the retention policy: " + storage.LastError());
    return report;
  }
  report.policy = *policy;
  if (KeepsEverything(*policy)) {
    report.status = RetentionReport::Status::kNothingKept;
    return report;
  }
  // The division numbers the day: 1728000000 through 1728086399 all give 20000, so instances
  // looking on the same UTC day ask for the same run.
  const std::optional<bool> claimed = storage.ClaimRetentionRun(holder, now / kDaySeconds, now, limits.leaseSeconds, anyDay);
  if (!claimed) {
    report.status = RetentionReport::Status::kFailed;
    report.notes.push_back("cannot claim the run: " + storage.LastError());
    return report;
  }
  if (!*claimed) {
    report.status = RetentionReport::Status::kBusy;
    return report;
  }
  // Set before the work, so that a run which fails partway still shows as made by this holder.
  report.claimed = true;
  Run(storage, secrets, places, holder, now, limits, pause, report).All();
  // Reached after a failed or stopped run too, with the counts it got to.
  if (!storage.FinishRetentionRun(holder, UnixSeconds(), report.removed)) {
    report.status = RetentionReport::Status::kFailed;
    report.notes.push_back("cannot record the run: " + storage.LastError());
  }
  // Made after the audit step, so its counts include the entries cut. Just the first note goes in;
  // the report carries the others.
  AuditEntry entry;
  entry.at = UnixSeconds();
  entry.actorKind = actor.kind;
  entry.actor = actor.name;
  entry.action = "retention run";
  entry.target = "history";
  entry.before = RetentionPolicyText(*policy);
  entry.after = RetentionCountsText(report.removed) +
                (report.archive.empty() ? std::string() : "; archived to " + report.archive) +
                (report.notes.empty() ? std::string() : "; " + report.notes.front());
  if (!storage.Audit(entry)) {
    report.status = RetentionReport::Status::kFailed;
    report.notes.push_back("cannot write the run's audit entry: " + storage.LastError());
  }
  return report;
}

}  // namespace jov_server
