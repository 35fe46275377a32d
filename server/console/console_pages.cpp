#include "server/console/console_pages.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"
#include "server/fleet/signing_section.h"
#include "server/fleet/status_page.h"
#include "server/fleet/svg_plot.h"

namespace jov_server {

namespace {

std::string Number(std::uint64_t value) { return Cell(std::to_string(value)); }

std::string CountTable(const std::string& id, const std::string& what, const std::map<std::string, std::uint64_t>& counts) {
  std::string out = "<table id=\"" + Html(id) + "\"><thead><tr><th>" + Html(what) +
                    "</th><th>Devices</th></tr></thead><tbody>\n";
  for (const auto& [name, count] : counts) out += "<tr>" + Cell(name) + Number(count) + "</tr>\n";
  return out + "</tbody></table>\n";
}

std::string OutcomeText(const DeviceRecord& d) {
  if (d.outcome.empty()) return "-";
  return d.confirmed ? "confirmed" : d.outcome;
}

std::string DeviceLink(const std::string& serial) {
  return "<a href=\"" + Html(ConsoleLink("/console/device", {{"serial", serial}})) + "\">" + Html(serial) + "</a>";
}

}  // namespace

std::string OverviewPage(const ConsoleUser& user, const OverviewView& view, const std::string& notice) {
  const FleetBreakdown& fleet = view.fleet;
  std::string body = "<p id=\"summary\">" + std::to_string(view.accounts) + " accounts, " +
                     std::to_string(fleet.figures.devices) + " devices with a record, " +
                     std::to_string(fleet.figures.logFiles) + " logs received (" +
                     std::to_string(fleet.figures.logBytes) + " bytes); as of " + Html(UtcTime(view.now)) + "</p>\n";
  body += "<form method=\"get\" action=\"/console/device\"><label>Find a device by serial <input type=\"search\" "
          "name=\"serial\" id=\"find-serial\" required></label> <button type=\"submit\" id=\"find\">Open</button>"
          "</form>\n";
  body += "<p>Plots over the last " + std::to_string(view.hours) + " hours (<a href=\"/console?hours=24\">24 h</a>, "
          "<a href=\"/console?hours=168\">7 days</a>), one bar per " + std::to_string(view.bucketSeconds / 60) +
          " min.</p>\n<h2>Update checks</h2>\n" + CheckInPlot(view.checkIns, view.bucketSeconds, view.now) + "\n";
  static const std::vector<PlotSeries> kOutcomeSeries = {
      {"succeeded", "#3a8d3a"}, {"failed", "#c03030"}, {"ended", "#999999"}};
  std::map<std::int64_t, std::vector<std::uint64_t>> outcomes;
  for (const OutcomeBucket& bucket : view.outcomes) {
    std::vector<std::uint64_t>& counts = outcomes[bucket.start];
    counts.resize(kOutcomeSeries.size());
    for (std::size_t s = 0; s < kOutcomeSeries.size(); ++s) {
      if (kOutcomeSeries[s].name == bucket.outcome) counts[s] += bucket.updates;
    }
  }
  body += "<h2>Update outcomes (succeeded, failed, ended without a report)</h2>\n" +
          StackedBarPlot("outcomes", "update outcomes over time", kOutcomeSeries, outcomes, view.bucketSeconds,
                         view.now) +
          "\n";
  body += "<h2>Devices by release</h2>\n" + CountTable("by-release", "Release sent last", fleet.byRelease);
  body += "<h2>Devices by outcome of their last update</h2>\n" + CountTable("by-outcome", "Outcome", fleet.byOutcome);
  body += "<h2>Devices by group</h2>\n" + CountTable("by-group", "Group", fleet.byGroup);
  body += "<h2>Rollouts by state</h2>\n<table id=\"rollout-states\"><thead><tr><th>State</th><th>Rollouts</th></tr>"
          "</thead><tbody>\n";
  for (const auto& [state, count] : fleet.rollouts) body += "<tr>" + Cell(state) + Number(count) + "</tr>\n";
  body += "</tbody></table>\n";
  return ConsolePage(user, "Fleet", body, notice);
}

std::string DeviceListPage(const ConsoleUser& user, const std::string& search, std::uint64_t page,
                           const DevicePage& devices) {
  std::string body = "<form method=\"get\" action=\"/console/devices\"><label>Serial contains <input type=\"search\" "
                     "name=\"q\" id=\"search\" value=\"" +
                     Html(search) + "\"></label> <button type=\"submit\">Search</button></form>\n";
  const std::uint64_t pages = (devices.total + kDevicesPerPage - 1) / kDevicesPerPage;
  body += "<p id=\"count\">" + std::to_string(devices.total) + " devices";
  if (pages > 1) body += ", page " + std::to_string(page + 1) + " of " + std::to_string(pages);
  body += "</p>\n<table id=\"devices\"><thead><tr><th>Serial</th><th>Last check</th><th>Client</th>"
          "<th>Release</th><th>Outcome</th><th>Wave</th><th>Logs</th></tr></thead><tbody>\n";
  for (const DeviceRecord& d : devices.devices) {
    body += "<tr><td>" + DeviceLink(d.serial) + "</td>" + Cell(UtcTime(d.lastCheck)) +
            Cell(d.clientVersion.empty() ? "-" : d.clientVersion) +
            Cell(d.release == 0 ? "-" : std::to_string(d.release)) + Cell(OutcomeText(d)) +
            Cell(d.rolloutWave == 0 ? "-" : std::to_string(d.rolloutWave)) + Number(d.logsReceived) + "</tr>\n";
  }
  body += "</tbody></table>\n<p>";
  if (page > 0) {
    body += "<a id=\"previous\" href=\"" +
            Html(ConsoleLink("/console/devices", {{"q", search}, {"page", std::to_string(page - 1)}})) +
            "\">previous</a> ";
  }
  if (page + 1 < pages) {
    body += "<a id=\"next\" href=\"" +
            Html(ConsoleLink("/console/devices", {{"q", search}, {"page", std::to_string(page + 1)}})) + "\">next</a>";
  }
  body += "</p>\n";
  return ConsolePage(user, "Devices", body);
}

std::string DevicePageHtml(const ConsoleUser& user, const DeviceView& view, const std::string& notice) {
  const DeviceRecord& d = view.record;
  const std::string& serial = d.serial;
  std::string body = "<table id=\"device\"><tbody>\n";
  const auto row = [&](const std::string& name, const std::string& value) {
    body += "<tr><th>" + Html(name) + "</th>" + Cell(value) + "</tr>\n";
  };
  row("Group", view.choice.group);
  row("Release it gets", view.choice.release ? std::to_string(*view.choice.release) : "none");
  row("Pinned", view.placement.pinnedRelease ? "to release " + std::to_string(*view.placement.pinnedRelease) : "no");
  row("Rollout", view.choice.rollout ? std::to_string(*view.choice.rollout) + ", wave " +
                                           std::to_string(view.choice.wave + 1)
                                     : "-");
  row("First check", UtcTime(d.firstCheck));
  row("Last check", UtcTime(d.lastCheck));
  row("Client", d.clientVersion.empty() ? "-" : d.clientVersion);
  row("Last update", d.updateEnded ? "ended " + UtcTime(d.updateEndedAt) : d.lastCheck == 0 ? "-" : "not ended");
  body += "</tbody></table>\n<h2>Tags</h2>\n<table id=\"tags\"><thead><tr><th>Name</th><th>Value</th><th></th></tr>"
          "</thead><tbody>\n";
  for (const auto& [name, value] : view.placement.tags) {
    body += "<tr>" + Cell(name) + Cell(value) + "<td>" +
            ActionForm(user, "/console/tags", {{"serial", serial}, {"remove", name}}, "Remove") + "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  if (user.CanAct()) {
    body += "<form method=\"post\" action=\"/console/tags\" id=\"tag-form\"><input type=\"hidden\" name=\"csrf\" "
            "value=\"" + Html(user.csrf) + "\"><input type=\"hidden\" name=\"serial\" value=\"" + Html(serial) +
            "\"><label>Set tags <input type=\"text\" name=\"set\" id=\"tag-set\" placeholder=\"name=value ...\">"
            "</label> <button type=\"submit\" id=\"tag-save\">Save</button></form>\n";
    body += "<h2>Pin</h2>\n<form method=\"post\" action=\"/console/pin\" id=\"pin-form\"><input type=\"hidden\" "
            "name=\"csrf\" value=\"" + Html(user.csrf) + "\"><input type=\"hidden\" name=\"serial\" value=\"" +
            Html(serial) + "\"><select name=\"release_number\" id=\"pin-release\">";
    for (const ReleaseRecord& r : view.releases) {
      body += "<option value=\"" + std::to_string(r.id) + "\">" + std::to_string(r.id) + " " + Html(r.name) +
              "</option>";
    }
    body += "</select> <button type=\"submit\" id=\"pin\">Pin</button></form> ";
    if (view.placement.pinnedRelease) {
      body += ActionForm(user, "/console/pin", {{"serial", serial}, {"unpin", "yes"}}, "Unpin");
    }
    body += "\n";
  }
  body += "<h2>Updates</h2>\n<table id=\"updates\"><thead><tr><th>Release</th><th>Sent</th><th>Files sent</th>"
          "<th>Ended</th><th>Outcome</th><th>Reason</th><th>Confirmed</th></tr></thead><tbody>\n";
  for (const DeviceUpdate& u : view.updates) {
    body += "<tr>" + Number(static_cast<std::uint64_t>(u.releaseId)) + Cell(UtcTime(u.sentAt)) +
            Number(u.filesSent) + Cell(UtcTime(u.endedAt)) +
            (u.outcome == "failed" ? "<td class=\"no\">failed</td>" : Cell(u.outcome)) + Cell(u.reason) +
            Cell(UtcTime(u.confirmedAt)) + "</tr>\n";
  }
  body += "</tbody></table>\n<h2>Logs</h2>\n";
  if (!view.logs.empty()) {
    body += "<p><a id=\"all-logs\" href=\"" + Html(ConsoleLink("/console/logs", {{"serial", serial}})) +
            "\">All logs as one archive (.tar)</a></p>\n";
  }
  body += "<table id=\"logs\"><thead><tr><th>Log</th><th>Bytes</th><th>Received</th></tr></thead><tbody>\n";
  for (const LogRecord& log : view.logs) {
    body += "<tr><td><a class=\"log\" href=\"" +
            Html(ConsoleLink("/console/log", {{"serial", serial}, {"path", log.path}})) + "\">" + Html(log.path) +
            "</a></td>" + Number(log.size) + Cell(UtcTime(log.received)) + "</tr>\n";
  }
  body += "</tbody></table>\n";
  return ConsolePage(user, "Device " + serial, body, notice);
}

std::string ReleasesPage(const ConsoleUser& user, const ReleasesView& view, const std::string& notice) {
  std::string body = RenderReleaseSection(view, [&](const RolloutRecord& r) {
    std::string forms;
    const std::string id = std::to_string(r.id);
    const auto button = [&](const char* action, const char* label) {
      forms += ActionForm(user, "/console/rollout", {{"id", id}, {"action", action}}, label,
                          "rollout-" + id + "-" + action);
    };
    if (r.state == "running") button("pause", "Pause");
    if (r.state == "paused" || r.state == "halted") button("resume", "Resume");
    if (r.state == "running" || r.state == "paused" || r.state == "halted") button("abort", "Abort");
    return forms.empty() ? std::string() : "<div class=\"actions\">" + forms + "</div>\n";
  });
  if (body.empty()) body = "<p>Nothing released yet.</p>\n";
  body = RenderSigningSection(view.signing, view.releases, view.now) + body;
  return ConsolePage(user, "Releases and rollouts", body, notice);
}

std::string AuditPageHtml(const ConsoleUser& user, const std::vector<AuditEntry>& entries) {
  std::string body = "<p>The latest changes first. <a href=\"/console/audit.csv\">All as CSV</a>, "
                     "<a href=\"/console/audit.json\">as JSON</a>.</p>\n<table id=\"audit\"><thead><tr><th>#</th>"
                     "<th>When</th><th>Who</th><th>Action</th><th>On</th><th>Before</th><th>After</th></tr></thead>"
                     "<tbody>\n";
  for (const AuditEntry& e : entries) {
    body += "<tr>" + Number(static_cast<std::uint64_t>(e.id)) + Cell(UtcTime(e.at)) +
            Cell(e.actorKind + " " + e.actor) + Cell(e.action) + Cell(e.target) + Cell(e.before) + Cell(e.after) +
            "</tr>\n";
  }
  body += "</tbody></table>\n";
  if (entries.size() == kAuditPerPage && entries.back().id > 1) {
    body += "<p><a id=\"older\" href=\"" +
            Html(ConsoleLink("/console/audit", {{"before", std::to_string(entries.back().id)}})) + "\">older</a></p>\n";
  }
  return ConsolePage(user, "Audit log", body);
}

}  // namespace jov_server
