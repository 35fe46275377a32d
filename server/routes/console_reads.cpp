/*
 * Fills view structs from several storage reads and answers downloads of logs and of the audit
 * log. A view is all or nothing: one failed read gives none, never a half-filled one. The overview
 * and the signing status are cached in the context, each under its own mutex, and read afresh once
 * too old; ReadReleases takes its signing status from that cache. A streamed reply to anything but
 * HEAD takes a slot first and hands it to a StreamedBody, whose Next makes the content piece by
 * piece.
 */
#include "server/routes/console_reads.h"

#include <sys/stat.h>

#include <algorithm>

#include "server/common/clock.h"
#include "server/common/request_log.h"
#include "server/common/serial_number.h"
#include "server/fleet/svg_plot.h"
#include "server/logs/log_archive.h"
#include "server/releases/rollout_waves.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

HttpReply NotFound(const std::string& what, const std::string& note) { return TextReply(404, what, note + ": none"); }

// The last part of the path, made fit for a quoted header value: `boot/a"b.log` gives `a_b.log`,
// and a path without a slash is taken whole.
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Content-Disposition's quoted text takes neither quotes nor backslashes.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || c < 0x20; }, '_');
  return name;
}

// How old the fleet at a glance may be.
constexpr std::chrono::seconds kOverviewReuse{10};
// How old the signed releases at a glance may be: a signature imported or
// a freshness document made shows within seconds.
constexpr std::chrono::seconds kSigningReuse{5};

std::optional<OverviewView> ReadOverviewAfresh(ServerContext& context, std::int64_t hours) {
  OverviewView view;
  view.now = UnixSeconds();
  view.hours = hours;
  // The span divided by the buckets, rounded up to a second, then cut to whole minutes and never
  // below one. Were kPlotBuckets 48, 24 hours would give (86400 + 47) / 48 = 1800 seconds.
  view.bucketSeconds = std::max<std::int64_t>(60, (hours * 3600 + kPlotBuckets - 1) / kPlotBuckets / 60 * 60);
  // Rounded down to a multiple of the bucket, so that the last of the kPlotBuckets buckets holds
  // `now`. With 48 buckets of 1800 s and now = 100000, it is 15400 cut to 14400, and the last
  // bucket starts at 99000.
  const std::int64_t since = (view.now - view.bucketSeconds * (kPlotBuckets - 1)) / view.bucketSeconds *
                             view.bucketSeconds;
  auto fleet = ReadFleetBreakdown(*context.storage);
  const auto accounts = context.storage->AccountCount();
  auto checkIns = context.storage->CheckIns(since, view.bucketSeconds);
  auto outcomes = context.storage->OutcomesOverTime(since, view.bucketSeconds);
  if (!fleet || !accounts || !checkIns || !outcomes) return std::nullopt;
  view.fleet = std::move(*fleet);
  view.accounts = *accounts;
  view.checkIns = std::move(*checkIns);
  view.outcomes = std::move(*outcomes);
  return view;
}

// An export or a download: a file to save, never to be shown as a page.
void AsDownload(HttpReply& reply, const std::string& contentType, const std::string& fileName) {
  // `fileName` is put between the quotes as it is, so a caller passes a name that holds none:
  // FileNameOf's, one made from a checked serial, or a fixed one.
  reply.contentType = contentType;
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

HttpReply TooManyAtOnce(const std::string& what, const std::string& note) {
  HttpReply reply = TextReply(503, "too many " + what + " at once; try again in a minute",
                              note + ": too many " + what + " at once");
  reply.headers.emplace_back("Retry-After", "60");
  return reply;
}

// Keeps its share of `slot_` without ever reading it: the slot stays taken as long as the body
// lives. `storage_` is a reference, so the storage must outlive the stream.
class AuditExportBody final : public StreamedBody {
 public:
  AuditExportBody(Storage& storage, AuditFormat format, std::shared_ptr<void> slot)
      : storage_(storage), export_(format), slot_(std::move(slot)) {}
  bool Next(std::string& piece, bool& last) override {
    if (export_.Next(storage_, piece, last)) return true;
    // Earlier pieces may have been sent with a 200 already, so the log is where the cause of a
    // later failure is told.
    LogMessage("audit export broken off: " + storage_.LastError());
    return false;
  }

 private:
  Storage& storage_;
  AuditExport export_;
  std::shared_ptr<void> slot_;
};

// Works from the index records read for the request; a log indexed afterwards is not in the
// archive. `serial_` is kept for the message about a broken stream.
class LogArchiveBody final : public StreamedBody {
 public:
  LogArchiveBody(const LogStore& store, const std::string& serial, std::vector<LogRecord> logs,
                 std::shared_ptr<void> slot)
      : serial_(serial), writer_(store, serial, std::move(logs)), slot_(std::move(slot)) {}
  bool Next(std::string& piece, bool& last) override {
    if (writer_.Next(piece, last)) return true;
    LogMessage("logs of " + serial_ + " as an archive broken off: " + writer_.Error());
    return false;
  }

 private:
  std::string serial_;
  LogArchiveWriter writer_;
  std::shared_ptr<void> slot_;
};

}  // namespace

// The mutex is held through the database reads, so requests that arrive together wait for one
// reading and share it. The caller gets a copy and needs no lock to use it.
std::optional<OverviewView> ReadOverview(ServerContext& context, std::int64_t hours) {
  std::lock_guard lock(context.overview.mutex);
  const auto now = std::chrono::steady_clock::now();
  // A span asked for the first time gets an empty entry here; its null view is what makes the next
  // line read.
  auto& cached = context.overview.byHours[hours];
  if (!cached.second || now - cached.first >= kOverviewReuse) {
    std::optional<OverviewView> fresh = ReadOverviewAfresh(context, hours);
    // The old view stays in the cache but is not handed out, and as its time is unchanged the next
    // call tries the database again.
    if (!fresh) return std::nullopt;
    cached = {now, std::make_shared<const OverviewView>(std::move(*fresh))};
  }
  return *cached.second;
}

std::optional<DeviceView> ReadDevice(ServerContext& context, const std::string& serial, bool& unavailable) {
  unavailable = false;
  if (!IsValidSerial(serial)) return std::nullopt;
  const auto record = context.storage->FindDevice(serial);
  // Two levels of optional: an empty outer one is a failed read and sets `unavailable`, an empty
  // inner one is a serial without a record and leaves it false.
  if (!record) {
    unavailable = true;
    return std::nullopt;
  }
  if (!*record) return std::nullopt;
  DeviceView view;
  view.record = **record;
  auto placement = context.storage->PlacementOf(serial);
  auto updates = context.storage->DeviceUpdates(serial);
  auto logs = context.storage->Logs(serial);
  auto releases = context.storage->Releases();
  if (!placement || !updates || !logs || !releases) {
    unavailable = true;
    return std::nullopt;
  }
  view.placement = std::move(*placement);
  // Needs the placement already moved into the view; the local `placement` is spent by now.
  view.choice = ChooseRelease(serial, view.placement);
  view.updates = std::move(*updates);
  view.logs = std::move(*logs);
  view.releases = std::move(*releases);
  return view;
}

// Callers share one immutable status. A refresh puts a new object in the cache, so a status handed
// out earlier stays as it was for whoever holds it.
std::shared_ptr<const SigningStatus> ReadSigningStatus(ServerContext& context) {
  SigningStatusCache& cache = context.signing;
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (cache.status && now - cache.made < kSigningReuse) return cache.status;
  std::string error;
  // Held until the function returns, because the reader gets only the bare pointer.
  const std::shared_ptr<const ServiceSecrets> secrets = context.secrets.Get();
  std::optional<SigningStatus> status = cache.reader.Read(*context.storage, secrets.get(), error);
  if (!status) {
    LogMessage(error);
    return nullptr;
  }
  cache.status = std::make_shared<const SigningStatus>(std::move(*status));
  cache.made = now;
  return cache.status;
}

std::optional<ReleasesView> ReadReleases(ServerContext& context, std::size_t rolloutsShown) {
  ReleasesView view;
  // One time for the view and for the counts of all its rollouts, so that they agree with each
  // other.
  const std::int64_t now = UnixSeconds();
  auto releases = context.storage->Releases();
  auto groups = context.storage->Groups();
  const auto rollouts = context.storage->Rollouts();
  const std::shared_ptr<const SigningStatus> signing = ReadSigningStatus(context);
  if (!releases || !groups || !rollouts || !signing) return std::nullopt;
  view.signing = *signing;
  view.now = now;
  view.releases = std::move(*releases);
  view.groups = std::move(*groups);
  // Walks from the end of the list: with 12 rollouts and `rolloutsShown` 5, the twelfth comes
  // first and the eighth last. Counts are read only for those shown.
  for (auto r = rollouts->rbegin(); r != rollouts->rend() && view.rollouts.size() < rolloutsShown; ++r) {
    const auto counts = context.storage->RolloutCounts(*r, now);
    if (!counts) return std::nullopt;
    view.rollouts.push_back({*r, EveryWave(*r, *counts)});
  }
  return view;
}

HttpReply LogFileReply(ServerContext& context, const std::string& serial, const std::string& path,
                       const std::string& note) {
  if (!IsValidSerial(serial)) return NotFound("no such device", note);
  const auto logs = context.storage->Logs(serial);
  if (!logs) return Unavailable(note);
  // Only a path the index holds is opened, and only below the device's
  // folder, never through a link.
  const bool indexed = std::any_of(logs->begin(), logs->end(), [&](const LogRecord& log) { return log.path == path; });
  if (!indexed) return NotFound("no such log", note);
  auto file = std::make_shared<OpenFile>();
  // Never waits: a FIFO or anything else but a regular file is refused.
  file->fd = context.logStore.OpenStoredLog(serial, path);
  struct stat info {};
  // Asks the open descriptor, not the path again, so the type and the length belong to the very
  // file that is sent.
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return TextReply(410, "the log is indexed but no longer in the log store", note + ": missing from the store");
  }
  HttpReply reply;
  AsDownload(reply, "application/octet-stream", FileNameOf(path));
  reply.file = std::move(file);
  reply.fileLength = static_cast<std::uint64_t>(info.st_size);
  reply.note = note + ": log " + serial + "/" + path;
  return reply;
}

HttpReply LogArchiveReply(ServerContext& context, const std::string& serial, const HttpRequest& request,
                          const std::string& note) {
  if (!IsValidSerial(serial)) return NotFound("no such device", note);
  const bool head = request.method == "HEAD";
  std::shared_ptr<void> slot;
  // Taken before the index is read, so a refused request costs no query. If that read then fails,
  // returning lets go of the slot.
  if (!head && !(slot = context.logArchives.Take())) return TooManyAtOnce("log archives", note);
  auto logs = context.storage->Logs(serial);
  if (!logs) return Unavailable(note);
  // Counted now, as `logs` is moved into the body before the note is written.
  const std::size_t count = logs->size();
  HttpReply reply;
  AsDownload(reply, "application/x-tar", serial + "-logs.tar");
  // Made as it is read; for a HEAD request never.
  reply.stream = std::make_shared<LogArchiveBody>(context.logStore, serial, std::move(*logs), std::move(slot));
  reply.note = note + ": " + std::to_string(count) + " logs of " + serial + (head ? " (head only)" : " streamed");
  return reply;
}

HttpReply AuditExportReply(ServerContext& context, AuditFormat format, const HttpRequest& request,
                           const std::string& note) {
  const bool head = request.method == "HEAD";
  std::shared_ptr<void> slot;
  if (!head && !(slot = context.auditExports.Take())) return TooManyAtOnce("audit exports", note);
  auto body = std::make_shared<AuditExportBody>(*context.storage, format, std::move(slot));
  HttpReply reply;
  const bool csv = format == AuditFormat::kCsv;
  AsDownload(reply, csv ? "text/csv; charset=utf-8" : "application/json", csv ? "audit.csv" : "audit.json");
  reply.note = note + (head ? ": head only" : ": streamed");
  if (head) {
    reply.stream = std::move(body);  // never called
    return reply;
  }
  // The first page here, so that a database that cannot be read is told
  // as such before any byte is sent.
  bool last = false;
  if (!body->Next(reply.body, last)) return Unavailable(note);
  // The body goes on after the piece already in reply.body. When that piece was the last one there
  // is no stream, and the body and its slot go on return.
  if (!last) reply.stream = std::move(body);
  return reply;
}

}  // namespace jov_server
