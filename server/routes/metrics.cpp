/*
 * Builds the answer to a Prometheus scrape as one text. HandleMetrics first settles access, by
 * token or else by client address, then joins the fleet's figures, the signing state, the logs
 * folder's state and this instance's own counters. The fleet's part is kept in context.scrape
 * under its mutex and reused for a second; the other parts are put together anew for each scrape.
 * If the fleet's or the signing reading is missing, the whole scrape fails with 503.
 */
#include "server/routes/metrics.h"

#include <algorithm>
#include <map>

#include "server/common/address_text.h"
#include "server/common/metrics.h"
#include "server/fleet/fleet_breakdown.h"
#include "server/routes/console_reads.h"
#include "server/routes/route_support.h"
#include "server/routes/token_check.h"

namespace jov_server {

namespace {

// Scrapes closer together than this (several Prometheus servers, or one
// scraping too often) share the database's figures, so the database
// works for at most one scrape a second per instance.
constexpr std::chrono::seconds kReuseFigures{1};

// The states and outcomes the server writes, shown even at 0 so a graph
// starts from 0.
constexpr const char* kRolloutStates[] = {"running", "paused", "halted", "aborted", "done"};
// Labelled takes an initializer_list, which an array does not convert to, so FleetText names these
// elements by index. A state or outcome added here has to be added there too, or it shows only
// once the database holds it.
constexpr const char* kOutcomes[] = {"sent", "succeeded", "failed", "ended"};

// Makes one line of the text format: jov_devices without labels and 12 give jov_devices 12, and
// jov_rollouts with the label state="done" and 3 gives jov_rollouts{state="done"} 3. Labels must
// come in quoted and escaped, as they are pasted in unchanged.
std::string Sample(const std::string& name, const std::string& labels, std::uint64_t value) {
  return name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

// Counts by label value: the fixed ones first (at 0 when absent), then
// any other the database holds.
std::string Labelled(const char* name, const char* label, const std::map<std::string, std::uint64_t>& counts,
                     std::initializer_list<const char*> fixed = {}) {
  std::string text;
  // Counts of running 2 and other 1, with running and paused as the fixed values, come out as
  // running 2, paused 0, other 1.
  for (const char* value : fixed) {
    const auto found = counts.find(value);
    text += Sample(name, std::string(label) + "=\"" + value + "\"", found == counts.end() ? 0 : found->second);
  }
  for (const auto& counted : counts) {
    const std::string& value = counted.first;
    // Already written above. A second sample with the same name and labels would make the scrape's
    // text invalid.
    if (std::find_if(fixed.begin(), fixed.end(), [&](const char* f) { return value == f; }) != fixed.end()) continue;
    // Unlike the literals above, this value comes from the database, hence MetricLabel before it
    // goes between the quotes.
    text += Sample(name, std::string(label) + "=\"" + MetricLabel(value) + "\"", counted.second);
  }
  return text;
}

// The fleet's figures, from the database.
std::optional<std::string> FleetText(Storage& storage) {
  const std::optional<FleetBreakdown> fleet = ReadFleetBreakdown(storage);
  // All or nothing: the caller turns this into a 503, so an outage does not look like a fleet of
  // zero devices.
  if (!fleet) return std::nullopt;
  // This pointer and the references below look into `fleet` without copying, so it has to outlive
  // them.
  const FleetFigures* figures = &fleet->figures;
  const auto& byRelease = fleet->byRelease;
  const auto& byOutcome = fleet->byOutcome;
  const auto& byGroup = fleet->byGroup;
  const auto& rollouts = fleet->rollouts;

  std::string text;
  text += MetricHead("jov_devices", "gauge", "Devices with a record: an update check or a log received.");
  text += Sample("jov_devices", "", figures->devices);
  text += MetricHead("jov_devices_by_release", "gauge", "Devices by the release they were sent last.");
  text += Labelled("jov_devices_by_release", "release", byRelease);
  text += MetricHead("jov_devices_by_outcome", "gauge",
                     "Devices by how the update to the release they were sent last went.");
  text += Labelled("jov_devices_by_outcome", "outcome", byOutcome, {kOutcomes[0], kOutcomes[1], kOutcomes[2], kOutcomes[3]});
  text += MetricHead("jov_devices_by_group", "gauge", "Accounts by the device group their tags place them in.");
  text += Labelled("jov_devices_by_group", "group", byGroup);
  text += MetricHead("jov_rollouts", "gauge", "Rollouts by state.");
  text += Labelled("jov_rollouts", "state", rollouts,
                   {kRolloutStates[0], kRolloutStates[1], kRolloutStates[2], kRolloutStates[3], kRolloutStates[4]});
  text += MetricHead("jov_device_logs", "gauge", "Device logs received, in all.");
  text += Sample("jov_device_logs", "", figures->logFiles);
  text += MetricHead("jov_device_log_bytes", "gauge", "Bytes of the device logs received, in all.");
  text += Sample("jov_device_log_bytes", "", figures->logBytes);
  // Never falls: an alert on a fall catches entries cut off the log's end.
  text += MetricHead("jov_audit_entries", "gauge", "Entries of the audit log (its last entry's number).");
  text += Sample("jov_audit_entries", "", figures->auditEntries);
  // What retention removed, by every instance's runs (the database's
  // totals), and when the last run finished: alert when it is days old
  // while a policy is set.
  const RetentionCounts& removed = figures->retained;
  text += MetricHead("jov_retention_removed_total", "counter", "What retention runs removed, in all, by kind.");
  // One family, told apart by kind: a further count in RetentionCounts shows up only once it gets
  // a pair here.
  for (const auto& [kind, count] : {std::pair{"logs", removed.logs}, std::pair{"outcomes", removed.outcomes},
                                    std::pair{"memberships", removed.memberships},
                                    std::pair{"releases", removed.releases},
                                    std::pair{"store_files", removed.storeFiles},
                                    std::pair{"audit_entries", removed.auditEntries}}) {
    text += Sample("jov_retention_removed_total", std::string("kind=\"") + kind + "\"", count);
  }
  text += MetricHead("jov_retention_last_run_timestamp_seconds", "gauge",
                     "When the last retention run finished (Unix time; 0: none yet).");
  // The clamp comes before the cast: -5 becomes 0, where the cast alone would show
  // 18446744073709551611.
  text += Sample("jov_retention_last_run_timestamp_seconds", "",
                 static_cast<std::uint64_t>(std::max<std::int64_t>(figures->retentionFinished, 0)));
  return text;
}

// Writes the same line as Sample for values that may be below zero: -1 stays -1, where Sample's
// unsigned parameter would print 18446744073709551615.
std::string SignedSample(const std::string& name, const std::string& labels, std::int64_t value) {
  return name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

// The signed releases, from the reading the pages share (a few seconds
// old at most): none of it without a root, and releases in use only.
std::string SigningText(const SigningStatus& status) {
  // The signature threshold below is read from the root, so without one the section is left out
  // rather than shown as zeros.
  if (!status.root) return "";
  std::string text;
  text += MetricHead("jov_root_version", "gauge", "The newest root document's version.");
  text += SignedSample("jov_root_version", "", status.root->version);
  text += MetricHead("jov_root_expiry_time_seconds", "gauge", "When the newest root document expires (Unix time).");
  text += SignedSample("jov_root_expiry_time_seconds", "", status.root->expires);
  if (status.freshness) {
    text += MetricHead("jov_freshness_version", "gauge", "The newest freshness document's version.");
    text += SignedSample("jov_freshness_version", "", status.freshness->version);
    text += MetricHead("jov_freshness_made_time_seconds", "gauge",
                       "When the newest freshness document was made (Unix time).");
    text += SignedSample("jov_freshness_made_time_seconds", "", status.freshness->made);
    text += MetricHead("jov_freshness_expiry_time_seconds", "gauge",
                       "When the newest freshness document expires (Unix time).");
    text += SignedSample("jov_freshness_expiry_time_seconds", "", status.freshness->expires);
  }
  text += MetricHead("jov_release_signatures_required", "gauge",
                     "Release signatures the newest root asks of a release.");
  text += SignedSample("jov_release_signatures_required", "", status.root->releaseThreshold);
  // Per release in use; a family is told only with its samples.
  std::string signatures;
  std::string expiries;
  // Two strings are filled side by side because a family's samples must stand together under its
  // head, while each release can add to both families. Releases 7 and 8 in use, with only 7
  // documented, give two signature samples and one expiry.
  for (const std::int64_t release : status.inUse) {
    const std::string label = "release=\"" + std::to_string(release) + "\"";
    const ReleaseSigning signing = status.Of(release);
    signatures += SignedSample("jov_release_signatures", label, signing.signatures);
    // Without a document there is no expiry to tell; a 0 here would read as expired in 1970.
    if (signing.documented) expiries += SignedSample("jov_release_expiry_time_seconds", label, signing.expires);
  }
  if (!signatures.empty()) {
    text += MetricHead("jov_release_signatures", "gauge",
                       "Good release signatures of each release in use, under the newest root's release keys.");
    text += signatures;
  }
  if (!expiries.empty()) {
    text += MetricHead("jov_release_expiry_time_seconds", "gauge",
                       "When the document of each release in use expires (Unix time).");
    text += expiries;
  }
  return text;
}

// What the logs folder can take, as its watch saw it last (a second ago
// at most): the room is left out while the folder cannot be read.
std::string LogStoreText(const LogStoreReading& reading) {
  std::string text;
  text += MetricHead("jov_log_store_writable", "gauge",
                     "1 while the logs folder takes files as its watch saw it last, else 0 (full, read-only, gone).");
  text += Sample("jov_log_store_writable", "", reading.Writable() ? 1 : 0);
  // A missing sample means not known, which an alert can tell apart from 0 bytes left. Bytes and
  // files are decided separately, so one may show without the other.
  if (reading.look.roomKnown) {
    text += MetricHead("jov_log_store_free_bytes", "gauge", "Bytes left on the logs folder's file system.");
    text += Sample("jov_log_store_free_bytes", "", reading.look.freeBytes);
  }
  if (reading.look.filesKnown) {
    text += MetricHead("jov_log_store_free_files", "gauge", "Files (inodes) left on the logs folder's file system.");
    text += Sample("jov_log_store_free_files", "", reading.look.freeFiles);
  }
  text += MetricHead("jov_log_uploads_refused_total", "counter",
                     "Log uploads and folder announcements refused since the start because the logs folder could "
                     "not take them, by reason: full (507), read_only, unavailable (503).");
  // The enum's number is the index into refusals, so a fault listed here must lie within that
  // array. Each listed reason gets its sample even at 0.
  for (const LogStoreFault fault : {LogStoreFault::kFull, LogStoreFault::kReadOnly, LogStoreFault::kUnavailable}) {
    text += Sample("jov_log_uploads_refused_total", std::string("reason=\"") + NameOf(fault) + "\"",
                   reading.refusals[static_cast<std::size_t>(fault)]);
  }
  return text;
}

// The database's figures, shared by the scrapes of one second.
std::optional<std::string> SharedFleetText(ServerContext& context) {
  // Held through the database read: scrapes arriving meanwhile wait here, take their own time
  // afterwards and usually find the text just made, instead of each starting a reading.
  std::lock_guard lock(context.scrape.mutex);
  const auto now = std::chrono::steady_clock::now();
  // An empty text means nothing has been read yet, since FleetText puts at least its metric heads
  // into what it returns.
  if (!context.scrape.text.empty() && now - context.scrape.made < kReuseFigures) return context.scrape.text;
  std::optional<std::string> text = FleetText(*context.storage);
  // A failed reading leaves the kept text and time as they were. That text is already too old to
  // be reused, so the next scrape asks the database again.
  if (!text) return std::nullopt;
  context.scrape.text = *text;
  // The time from before the reading, so figures that took 0.4 seconds to read are reused for
  // another 0.6 seconds, and their age is not understated.
  context.scrape.made = now;
  return text;
}

}  // namespace

HttpReply HandleMetrics(ServerContext& context, const HttpRequest& request) {
  const TokenCheck token = CheckBearerToken(context, request, "/metrics");
  if (token.refusal) return *token.refusal;
  // The address list is asked only when no token was presented: a refusal of the token above
  // stands even for a listed address.
  if (!token.presented) {
    const std::vector<std::string>& allowed = context.settings.metricsFrom;
    if (allowed.empty()) return NeedToken("/metrics", "metrics refused: no token");
    // One address can be spelled several ways, such as ::1 and 0:0:0:0:0:0:0:1, so the peer is
    // compared in canonical form, or as it stands if it has none. The list's entries are not
    // converted here and must already be in that form to match.
    if (std::find(allowed.begin(), allowed.end(), CanonicalAddress(request.peer).value_or(request.peer)) == allowed.end()) {
      return TextReply(403, "/metrics is not open to this address without a token", "metrics refused: address");
    }
  }

  // Everything that can still fail is fetched before the text is joined, so a scrape gets either
  // all sections or a 503. A partial answer would look to Prometheus like series that ended.
  const std::optional<std::string> fleet = SharedFleetText(context);
  if (!fleet) return Unavailable("metrics:");
  const std::shared_ptr<const SigningStatus> signing = ReadSigningStatus(context);
  if (!signing) return Unavailable("metrics:");
  std::string text = *fleet + SigningText(*signing);
  text += MetricHead("jov_database_failed_calls_total", "counter",
                     "Database calls of this instance that failed since the start (an outage, a deadline).");
  text += Sample("jov_database_failed_calls_total", "", context.storage->FailedCalls());
  text += LogStoreText(context.logStoreWatch.Reading());
  text += context.metrics.Text();
  HttpReply reply = TextReply(200, std::move(text), "metrics");
  // Replaces the type set by TextReply, because a scraper learns the format and its version from
  // this header.
  reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace jov_server
