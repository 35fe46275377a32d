// A run of the retention policy: what the maker keeps for N days goes
// once it is older, in small batches (each a short transaction, a pause
// between them so that the devices' requests keep their pace), by one
// holder at a time across every instance (a lease in the database,
// renewed between batches). A run left unfinished is taken up again by
// any instance once its lease lapsed: every step removes by age, so doing
// it again removes only what is left.
//
// What goes, in this order:
//   - logs received more than logs-days ago: index rows first, then their
//     files (and the folders that leaves empty);
//   - outcomes and rollout memberships of rollouts ended more than
//     outcomes-days ago (each device keeps its latest outcome);
//   - releases no group, pin or rollout not over has used for
//     releases-days: retired (their lists and documents go, their number
//     and name stay), then the content store's files no release lists;
//   - audit entries made more than audit-days ago: written to a file in
//     the audit archive folder, then cut off the log, the cut recorded
//     and authenticated so that the log verifies from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"

namespace jov_server {

struct RetentionLimits {
  std::size_t batchRows = 1000;
  // The least pause between two batches; a batch that took longer rests
  // restPerWork times as long as it took, so that a run never takes more
  // than a fifth of the database's time from the devices' requests.
  std::chrono::milliseconds pause{100};
  std::int64_t leaseSeconds = 600;
  unsigned restPerWork = 4;
};

// The folders whose files a run removes; a kind whose folder is not known
// here is left for a run that knows it.
struct RetentionPlaces {
  std::optional<std::filesystem::path> logs;
  std::optional<std::filesystem::path> store;
};

// Waits between two batches; false when the run is to stop (the server
// stops).
using RetentionPause = std::function<bool(std::chrono::milliseconds)>;

// Who a run's audit entry names.
struct RetentionActor {
  std::string kind;  // "service", "command line"
  std::string name;
};

struct RetentionReport {
  enum class Status {
    kDone,         // ran (`notes` may say what it left)
    kNothingKept,  // the policy keeps everything: no run
    kBusy,         // another holder has the run, or had the day's
    kFailed,       // ran in part or not at all: `notes` say why
  };
  Status status = Status::kDone;
  bool claimed = false;  // this holder made the run (in part, when failed)
  RetentionPolicy policy;
  RetentionCounts removed;
  std::vector<std::string> notes;
  std::string archive;  // the audit archive file written, if any
};

// This instance's name as a run's holder: host, process and a random part.
std::string RetentionHolderName();

// Claims the run (the day's, or `anyDay` now), runs it, records what it
// removed and appends one audit entry with the counts. The storage must
// hold the audit keys of `secrets`.
RetentionReport ApplyRetention(Storage& storage, const ServiceSecrets& secrets, const RetentionPlaces& places,
                               const std::string& holder, const RetentionActor& actor, bool anyDay,
                               const RetentionLimits& limits, const RetentionPause& pause);

// The counts as a person reads them ("logs 3, outcomes 0, ...").
std::string RetentionCountsText(const RetentionCounts& counts);
// The policy as a person reads it (and its audit entries show it).
std::string RetentionPolicyText(const RetentionPolicy& policy);

}  // namespace jov_server
