/*
 * Compares the database with the log folder and the content store, and shows, changes or applies
 * the retention policy. The check opens the database by a route of its own, without secrets, and
 * prints each disagreement through one callback while the two folder checks add to shared counts.
 * The retention commands get their storage from OpenCommandStorage, so setting and running need
 * the secrets file while showing does not. What they return is the process's exit status.
 */
#include "server/commands/history_commands.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "server/auth/service_secrets.h"
#include "server/common/plain_text.h"
#include "server/commands/command_storage.h"
#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/fleet/fleet_report.h"
#include "server/history/retention_run.h"
#include "server/history/store_check.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

constexpr int kDisagree = 1;
constexpr int kCannotTell = 2;

std::string Bytes(std::uint64_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

// One line per disagreement, as it is found.
void PrintDisagreement(const StoreDisagreement& d) {
  std::string detail;
  // The wording depends on the side as well as the kind. A file of the log folder indexed at 100
  // bytes and found with 90 gives "indexed 100 bytes, 90 on disk"; in the store, the same sizes
  // for release 12 give "release 12 lists 100 bytes, 90 on disk". The last two kinds print the
  // found size alone.
  switch (d.kind) {
    case StoreDisagreement::Kind::kMissing:
      detail = d.inStore ? "release " + std::to_string(d.release) + " lists it, " + Bytes(d.expectedSize)
                         : "indexed, " + Bytes(d.expectedSize);
      break;
    case StoreDisagreement::Kind::kOtherSize:
      detail = (d.inStore ? "release " + std::to_string(d.release) + " lists " : "indexed ") +
               Bytes(d.expectedSize) + ", " + std::to_string(d.foundSize) + " on disk";
      break;
    case StoreDisagreement::Kind::kUnindexed:
    case StoreDisagreement::Kind::kUnlisted:
      detail = Bytes(d.foundSize);
      break;
  }
  // A file name on disk can hold control characters, which a terminal would act on, so the path is
  // escaped first.
  std::printf("%-6s %-12s %s (%s)\n", d.inStore ? "store" : "logs", NameOf(d.kind), EscapedForTerminal(d.path).c_str(),
              detail.c_str());
}

// The object has the same fields whatever the kind, so a reader must look at "kind" to know which
// of them matter. The kind's name goes in unescaped and must therefore hold no quote or backslash.
std::string DisagreementJson(const StoreDisagreement& d) {
  return "{\"in\": \"" + std::string(d.inStore ? "store" : "logs") + "\", \"kind\": \"" + NameOf(d.kind) +
         "\", \"path\": \"" + JsonEscaped(d.path) + "\", \"expected_size\": " + std::to_string(d.expectedSize) +
         ", \"found_size\": " + std::to_string(d.foundSize) + ", \"release\": " + std::to_string(d.release) + "}";
}

// Unlike OpenCommandStorage, this asks for no secrets and attaches no audit keys, so nothing may
// be written through the storage it returns.
std::unique_ptr<Storage> OpenAsItIs(const CommandLine& commandLine) {
  std::string error;
  std::unique_ptr<Storage> storage =
      OpenStorage(commandLine.settings.database, error, StorageOpening::kAsItIs);
  if (!storage) std::fprintf(stderr, "jov-update-server: %s\n", EscapedForTerminal(error).c_str());
  return storage;
}

std::string DaysText(std::int64_t days) { return days == 0 ? "kept for ever" : std::to_string(days) + " days"; }

int ShowRetention(Storage& storage) {
  const auto policy = storage.ReadRetentionPolicy();
  const auto run = storage.RetentionRun();
  const auto cut = storage.CurrentAuditCut();
  // All three are read before the first line is printed, so a failed read leaves no half report.
  // For the cut, the outer optional is empty when reading failed, the inner one when the log was
  // not cut so far.
  if (!policy || !run || !cut) return CommandFailed("cannot read the retention policy: " + storage.LastError());
  std::printf("logs:      %s\noutcomes:  %s\nreleases:  %s\naudit log: %s%s\n", DaysText(policy->logsDays).c_str(),
              DaysText(policy->outcomesDays).c_str(), DaysText(policy->releasesDays).c_str(),
              DaysText(policy->auditDays).c_str(),
              policy->auditArchive.empty() ? "" : (", archived to " + policy->auditArchive).c_str());
  // Day 0 stands for no run at all and is tested first; only after that does a finish time of 0
  // mean a run that has not ended.
  if (run->day == 0) {
    std::printf("no run yet\n");
  } else if (run->finished == 0) {
    std::printf("a run is under way: %s, its lease until %s\n", run->holder.c_str(), UtcTime(run->leaseUntil).c_str());
  } else {
    std::printf("last run: finished %s, by %s\n", UtcTime(run->finished).c_str(), run->holder.c_str());
  }
  std::printf("removed in all: %s\n", RetentionCountsText(run->totals).c_str());
  if (*cut) {
    std::printf("audit log cut after entry %" PRId64 " (%s)\n", (*cut)->head.count, UtcTime((*cut)->at).c_str());
  }
  return 0;
}

int SetRetention(Storage& storage, const CommandLine& commandLine) {
  const auto policy = storage.ReadRetentionPolicy();
  if (!policy) return CommandFailed("cannot read the retention policy: " + storage.LastError());
  // Starting from the stored policy keeps each part that has no option on the command line.
  RetentionPolicy next = *policy;
  const RetentionChange& change = commandLine.retention;
  // The test is whether the option was given, not its value: --logs-days 0 is present and sets 0,
  // which keeps logs for ever.
  if (change.logsDays) next.logsDays = *change.logsDays;
  if (change.outcomesDays) next.outcomesDays = *change.outcomesDays;
  if (change.releasesDays) next.releasesDays = *change.releasesDays;
  if (change.auditDays) next.auditDays = *change.auditDays;
  // An empty value clears the folder. Otherwise the path is taken from the current directory and
  // tidied by its text alone, without following links: "old/../audit" given in /srv/jov is saved
  // as /srv/jov/audit.
  if (change.auditArchive) {
    std::error_code ec;
    // Every instance reads it: a path that means the same wherever it runs.
    next.auditArchive = change.auditArchive->empty() ? "" : fs::absolute(*change.auditArchive, ec).lexically_normal().string();
    if (ec || !IsPlainText(next.auditArchive)) return CommandFailed("--audit-archive takes a folder's path");
  }
  // The merged policy is tested, not just the options given. Thus 90 audit days pass when a folder
  // was saved earlier, and clearing the folder is refused while 90 days are still stored.
  if (next.auditDays > 0 && next.auditArchive.empty()) {
    return CommandFailed("--audit-days needs --audit-archive DIR: the audit log is never cut without an archive");
  }
  if (!storage.Audited(CommandLineEntry("retention set", "retention policy", RetentionPolicyText(*policy),
                                        RetentionPolicyText(next)),
                       [&] { return storage.SetRetentionPolicy(next); })) {
    return CommandFailed("cannot save the retention policy: " + storage.LastError());
  }
  std::printf("retention: %s\n", RetentionPolicyText(next).c_str());
  return 0;
}

// The secrets are opened again here because the copy read while opening the storage was moved into
// it, and ApplyRetention takes them as an argument of its own.
int RunRetentionNow(Storage& storage, const CommandLine& commandLine) {
  std::string error;
  const std::optional<ServiceSecrets> secrets = OpenSecrets(commandLine.settings.secrets, error);
  if (!secrets) return CommandFailed(error);
  RetentionPlaces places;
  // A folder that is not configured leaves its place unset rather than passing an empty path.
  if (!commandLine.settings.logs.empty()) places.logs = commandLine.settings.logs;
  if (commandLine.settings.store) places.store = *commandLine.settings.store;
  const Actor actor = CommandLineActor();
  const RetentionReport report =
      ApplyRetention(storage, *secrets, places, RetentionHolderName(), {actor.kind, actor.name}, true, RetentionLimits{},
                     [](std::chrono::milliseconds pause) {
                       std::this_thread::sleep_for(pause);
                       return true;
                     });
  switch (report.status) {
    case RetentionReport::Status::kNothingKept:
      std::printf("retention: the policy keeps everything (retention set); nothing removed\n");
      return 0;
    case RetentionReport::Status::kBusy:
      return CommandFailed("a retention run is under way (retention show says whose)");
    // Done and failed runs share the report below, since a failed one may have removed files or
    // archived entries before it stopped. Only the exit status tells them apart.
    case RetentionReport::Status::kDone:
    case RetentionReport::Status::kFailed:
      break;
  }
  std::printf("removed: %s\n", RetentionCountsText(report.removed).c_str());
  if (!report.archive.empty()) std::printf("audit entries archived to %s\n", report.archive.c_str());
  for (const std::string& note : report.notes) std::printf("note: %s\n", EscapedForTerminal(note).c_str());
  return report.status == RetentionReport::Status::kDone ? 0 : 1;
}

}  // namespace

int RunCheckStore(const CommandLine& commandLine) {
  const std::unique_ptr<Storage> storage = OpenAsItIs(commandLine);
  // This comes before any JSON is opened, so a database that cannot be opened leaves standard
  // output empty.
  if (!storage) return kCannotTell;
  StoreCheckCounts counts;
  std::string error;
  bool first = true;
  const bool json = commandLine.json;
  // Disagreements are printed as they come and not collected. In JSON the comma goes before each
  // object but the first, and if `first` is still true at the end the list closes as a plain [].
  const DisagreementSink report = [&](const StoreDisagreement& d) {
    if (json) {
      std::printf("%s\n    %s", first ? "" : ",", DisagreementJson(d).c_str());
      first = false;
    } else {
      PrintDisagreement(d);
    }
  };
  if (json) std::printf("{\"disagreements\": [");
  bool complete = true;
  if (!commandLine.settings.logs.empty()) {
    complete = CheckLogStore(*storage, commandLine.settings.logs, report, counts, error);
  }
  // The store is not checked once the log check has failed: error then keeps the first failure's
  // message.
  if (complete && commandLine.settings.store) {
    complete = CheckContentStore(*storage, *commandLine.settings.store, report, counts, error);
  }
  // The object is closed after a failure too, with "complete" false and the error, so what was
  // printed still parses.
  if (json) {
    std::printf("%s], \"indexed_logs\": %" PRIu64 ", \"log_files\": %" PRIu64 ", \"listed_contents\": %" PRIu64
                ", \"content_files\": %" PRIu64 ", \"complete\": %s%s}\n",
                first ? "" : "\n  ", counts.indexedLogs, counts.logFiles, counts.listedContents, counts.contentFiles,
                complete ? "true" : "false", complete ? "" : (", \"error\": \"" + JsonEscaped(error) + "\"").c_str());
  } else {
    if (!commandLine.settings.logs.empty()) {
      std::printf("logs: %" PRIu64 " indexed, %" PRIu64 " files\n", counts.indexedLogs, counts.logFiles);
    }
    if (commandLine.settings.store) {
      std::printf("store: %" PRIu64 " contents listed, %" PRIu64 " files\n", counts.listedContents,
                  counts.contentFiles);
    }
    // The verdict is given only for a finished check, since a partial one cannot show that the two
    // sides agree.
    if (complete && counts.disagreements == 0) std::printf("they agree\n");
    if (complete && counts.disagreements > 0) std::printf("%" PRIu64 " disagreements\n", counts.disagreements);
  }
  // Flushed first so that the report comes before the error message when both streams go to the
  // same place.
  std::fflush(stdout);
  // An unfinished check takes precedence over disagreements already found: with three printed and
  // then a read failure, the status is 2, not 1.
  if (!complete) {
    std::fprintf(stderr, "jov-update-server: check-store could not finish: %s\n", EscapedForTerminal(error).c_str());
    return kCannotTell;
  }
  return counts.disagreements == 0 ? 0 : kDisagree;
}

int RunRetentionCommand(const CommandLine& commandLine) {
  std::unique_ptr<Storage> storage = OpenCommandStorage(commandLine);
  if (!storage) return 1;  // said why already
  switch (commandLine.command) {
    case Command::kRetentionShow:
      return ShowRetention(*storage);
    case Command::kRetentionSet:
      return SetRetention(*storage, commandLine);
    case Command::kRetentionRun:
      return RunRetentionNow(*storage, commandLine);
    default:
      return CommandFailed("not a retention command");
  }
}

}  // namespace jov_server
