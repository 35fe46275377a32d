/*
 * Builds the fleet page as one HTML string from device records, check-in buckets and two sections
 * that arrive already rendered. PlotWindowOf turns the devices' first checks into a start and a
 * bucket width; check-ins counted with that width go through CheckInPlot to StackedBarPlot. No
 * state is kept and `now` is a parameter: use the same value for the window and the page, or their
 * buckets may not line up.
 */
#include "server/fleet/status_page.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"
#include "server/fleet/svg_plot.h"

namespace jov_server {

namespace {

constexpr std::int64_t kPlotSpanMax = 7 * 24 * 3600;

}  // namespace

std::string CheckInPlot(const std::vector<CheckInBucket>& checkIns, std::int64_t bucketSeconds, std::int64_t now,
                        const ConsoleWords& words) {
  std::map<std::int64_t, std::vector<std::uint64_t>> counts;
  // There is one series, so one count per bucket. The assignment replaces: of two entries with the
  // same start the later one counts.
  for (const CheckInBucket& bucket : checkIns) counts[bucket.start] = {bucket.checks};
  return StackedBarPlot("check-ins", words.Text(ConsoleTextId::kUpdateChecksOverTime),
                        {{words.Text(ConsoleTextId::kSeriesUpdateChecks), "#2a6fb0"}}, counts, bucketSeconds, now,
                        [&](std::int64_t at) { return words.Time(at); });
}

PlotWindow PlotWindowOf(const std::vector<DeviceRecord>& devices, std::int64_t now) {
  // The plot spans the fleet's check-ins of the last week, an hour at least.
  std::int64_t oldest = now;
  for (const DeviceRecord& d : devices) {
    // A record whose firstCheck is 0 would stretch the span back to 1970, so it is passed over.
    if (d.firstCheck > 0) oldest = std::min(oldest, d.firstCheck);
  }
  // Without devices `oldest` stays `now`, and the clamp lifts the span from 0 to an hour.
  const std::int64_t span = std::clamp<std::int64_t>(now - oldest, 3600, kPlotSpanMax);
  // Rounded up twice, to cover the span and to reach whole minutes: a span of 5000 s gives 84 s,
  // then 120 s; a full week gives 10080 s.
  const std::int64_t bucket = ((span + kPlotBuckets - 1) / kPlotBuckets + 59) / 60 * 60;
  // The same sum as in StackedBarPlot, so the window starts at the plot's first bar; change both
  // together.
  return {(now - bucket * (kPlotBuckets - 1)) / bucket * bucket, bucket};
}

std::string RenderStatusPage(const std::vector<DeviceRecord>& devices, const std::vector<CheckInBucket>& checkIns,
                             std::int64_t bucketSeconds, std::int64_t now, const std::string& releaseSection,
                             const std::string& signingSection) {
  std::size_t ended = 0;
  for (const DeviceRecord& d : devices) ended += d.updateEnded ? 1 : 0;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>jov-update-server: fleet</title>"
      "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
      "th,td{border:1px solid #bbb;padding:3px 8px;text-align:right;white-space:nowrap}td:first-child,th:first-child{text-align:left}"
      "th{background:#eee}.no{color:#b00}</style></head><body>\n<h1>Fleet</h1>\n"
      "<p>To find a device, read its logs or act on the fleet: <a href=\"/console\">the console</a>.</p>\n";
  page += "<p id=\"summary\">" + std::to_string(devices.size()) + " devices, " + std::to_string(ended) +
          " with their last update ended; as of " + Html(UtcTime(now)) + "</p>\n";
  // This section and the release section go in unescaped, so the caller must pass finished HTML.
  page += signingSection;
  page += "<h2>Update checks (one bar per " + std::to_string(bucketSeconds / 60) + " min)</h2>\n" +
          CheckInPlot(checkIns, bucketSeconds, now) + "\n";
  page += releaseSection;
  page +=
      "<h2>Devices</h2>\n<table id=\"fleet\"><thead><tr><th>Serial</th><th>First check</th><th>Last check</th>"
      "<th>Client</th><th>List files</th><th>List bytes</th><th>Files sent</th><th>Bytes sent</th>"
      "<th>Update ended</th><th>Logs</th><th>Log bytes</th><th>Last log</th><th>Release</th><th>Outcome</th>"
      "<th>Wave</th></tr></thead><tbody>\n";
  for (const DeviceRecord& d : devices) {
    // A failure is marked red, with its reason as the tooltip, only while the record is not
    // confirmed; an empty outcome shows "-" even on a confirmed one.
    page += "<tr>" + Cell(d.serial) + Cell(UtcTime(d.firstCheck)) + Cell(UtcTime(d.lastCheck)) +
            Cell(d.clientVersion.empty() ? "-" : d.clientVersion) + Cell(std::to_string(d.listEntries)) +
            Cell(std::to_string(d.listBytes)) + Cell(std::to_string(d.filesSent)) + Cell(std::to_string(d.bytesSent)) +
            (d.updateEnded ? Cell("yes") : "<td class=\"no\">no</td>") + Cell(std::to_string(d.logsReceived)) +
            Cell(std::to_string(d.logBytes)) + Cell(UtcTime(d.lastLog)) +
            Cell(d.release == 0 ? "-" : std::to_string(d.release)) +
            (d.outcome == "failed" && !d.confirmed ? "<td class=\"no\" title=\"" + Html(d.outcomeReason) + "\">failed</td>"
                                                    : Cell(d.outcome.empty() ? "-" : d.confirmed ? "confirmed" : d.outcome)) +
            Cell(d.rolloutWave == 0 ? "-" : std::to_string(d.rolloutWave)) + "</tr>\n";
  }
  page += "</tbody></table>\n</body></html>\n";
  return page;
}

}  // namespace jov_server
