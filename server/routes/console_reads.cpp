#include "server/routes/console_reads.h"

#include <sys/stat.h>

#include <algorithm>

#include "server/common/clock.h"
#include "server/common/serial_number.h"
#include "server/fleet/svg_plot.h"
#include "server/logs/log_archive.h"
#include "server/releases/rollout_waves.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

HttpReply NotFound(const std::string& what, const std::string& note) { return TextReply(404, what, note + ": none"); }

std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Content-Disposition's quoted text takes neither quotes nor backslashes.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || c < 0x20; }, '_');
  return name;
}

// How old the fleet at a glance may be.
constexpr std::chrono::seconds kOverviewReuse{10};

std::optional<OverviewView> ReadOverviewAfresh(ServerContext& context, std::int64_t hours) {
  OverviewView view;
  view.now = UnixSeconds();
  view.hours = hours;
  view.bucketSeconds = std::max<std::int64_t>(60, (hours * 3600 + kPlotBuckets - 1) / kPlotBuckets / 60 * 60);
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

}  // namespace

std::optional<OverviewView> ReadOverview(ServerContext& context, std::int64_t hours) {
  std::lock_guard lock(context.overview.mutex);
  const auto now = std::chrono::steady_clock::now();
  auto& cached = context.overview.byHours[hours];
  if (!cached.second || now - cached.first >= kOverviewReuse) {
    std::optional<OverviewView> fresh = ReadOverviewAfresh(context, hours);
    if (!fresh) return std::nullopt;
    cached = {now, std::make_shared<const OverviewView>(std::move(*fresh))};
  }
  return *cached.second;
}

std::optional<DeviceView> ReadDevice(ServerContext& context, const std::string& serial, bool& unavailable) {
  unavailable = false;
  if (!IsValidSerial(serial)) return std::nullopt;
  const auto record = context.storage->FindDevice(serial);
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
  view.choice = ChooseRelease(serial, view.placement);
  view.updates = std::move(*updates);
  view.logs = std::move(*logs);
  view.releases = std::move(*releases);
  return view;
}

std::optional<ReleasesView> ReadReleases(ServerContext& context, std::size_t rolloutsShown) {
  ReleasesView view;
  const std::int64_t now = UnixSeconds();
  auto releases = context.storage->Releases();
  auto groups = context.storage->Groups();
  const auto rollouts = context.storage->Rollouts();
  if (!releases || !groups || !rollouts) return std::nullopt;
  view.releases = std::move(*releases);
  view.groups = std::move(*groups);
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
  file->fd = context.logStore.OpenStoredLog(serial, path);
  struct stat info {};
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return TextReply(410, "the log is indexed but no longer in the log store", note + ": missing from the store");
  }
  HttpReply reply;
  reply.contentType = "application/octet-stream";
  reply.file = std::move(file);
  reply.fileLength = static_cast<std::uint64_t>(info.st_size);
  reply.note = note + ": log " + serial + "/" + path;
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + FileNameOf(path) + "\"");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

HttpReply LogArchiveReply(ServerContext& context, const std::string& serial, const std::string& note) {
  if (!IsValidSerial(serial)) return NotFound("no such device", note);
  const auto logs = context.storage->Logs(serial);
  if (!logs) return Unavailable(note);
  LogArchive archive = ArchiveLogs(context.logStore, serial, *logs);
  if (archive.fd < 0) return TextReply(500, "the logs could not be archived", note + ": " + archive.error);
  HttpReply reply;
  reply.contentType = "application/x-tar";
  reply.file = std::make_shared<OpenFile>();
  reply.file->fd = archive.fd;
  reply.fileLength = archive.size;
  reply.note = note + ": " + std::to_string(logs->size()) + " logs of " + serial + " archived";
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + serial + "-logs.tar\"");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace jov_server
