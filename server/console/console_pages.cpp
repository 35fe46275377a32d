/*
 * Builds the HTML of the console's pages from views already loaded: fleet overview, device list,
 * single device, releases and audit log. Each function gathers its tables and forms in a body
 * string and ends in ConsolePage, which adds the head, the menu and the notice. Labels come from
 * the user's words, and values stored as fixed codes are put into the reader's language only when
 * shown, so comparisons are made on the stored form. What an operator can change appears as POST
 * forms carrying the user's CSRF token, which a viewer does not get.
 */
#include "server/console/console_pages.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"
#include "server/fleet/signing_section.h"
#include "server/fleet/status_page.h"
#include "server/fleet/svg_plot.h"

namespace jov_server {

namespace {

using enum ConsoleTextId;

std::string Number(std::uint64_t value) { return Cell(std::to_string(value)); }

std::string Head(const ConsoleWords& words, ConsoleTextId id) { return "<th>" + words.Html(id) + "</th>"; }

// Set valuesAreStored when the keys are fixed codes such as outcomes, which then go through
// words.Value. Release and group names leave it false and are shown as they are, so a group that
// happens to be named like a code is not translated.
std::string CountTable(const ConsoleWords& words, const std::string& id, ConsoleTextId what,
                       const std::map<std::string, std::uint64_t>& counts, bool valuesAreStored = false) {
  std::string out = "<table id=\"" + Html(id) + "\"><thead><tr>" + Head(words, what) + Head(words, kDeviceCountHead) +
                    "</tr></thead><tbody>\n";
  for (const auto& [name, count] : counts) {
    out += "<tr>" + Cell(valuesAreStored ? words.Value(name) : name) + Number(count) + "</tr>\n";
  }
  return out + "</tbody></table>\n";
}

// A confirmed device shows "confirmed" in place of its outcome. The empty test comes first, so a
// device without an outcome shows "-" even if the confirmed flag is set.
std::string OutcomeText(const ConsoleWords& words, const DeviceRecord& d) {
  if (d.outcome.empty()) return "-";
  return words.Value(d.confirmed ? "confirmed" : d.outcome);
}

// The serial is prepared separately for its two places: percent-encoded and then escaped in the
// address, only escaped in the visible text.
std::string DeviceLink(const std::string& serial) {
  return "<a href=\"" + Html(ConsoleLink("/console/device", {{"serial", serial}})) + "\">" + Html(serial) + "</a>";
}

}  // namespace

std::string OverviewPage(const ConsoleUser& user, const OverviewView& view, const std::string& notice) {
  const ConsoleWords& words = user.words;
  const FleetBreakdown& fleet = view.fleet;
  // The numbers can go in as they are, but the time is text and needs Html, because these
  // arguments are inserted as HTML.
  std::string body = "<p id=\"summary\">" +
                     words.Html(kFleetSummary, {std::to_string(view.accounts), std::to_string(fleet.figures.devices),
                                                std::to_string(fleet.figures.logFiles),
                                                std::to_string(fleet.figures.logBytes), Html(words.Time(view.now))}) +
                     "</p>\n";
  // A plain GET form without a token, since it only opens a page. It leads to the same address as
  // DeviceLink, with the typed serial in the query.
  body += "<form method=\"get\" action=\"/console/device\"><label>" + words.Html(kFindBySerial) +
          " <input type=\"search\" name=\"serial\" id=\"find-serial\" required></label> <button type=\"submit\" "
          "id=\"find\">" + words.Html(kOpen) + "</button></form>\n";
  // The two links carry their span in hours, 168 being 7 * 24. The bucket length is shown in whole
  // minutes, so 3600 seconds reads 60.
  body += "<p>" +
          words.Html(kPlotsOver, {std::to_string(view.hours),
                                  "<a href=\"/console?hours=24\">" + words.Html(kLink24Hours) + "</a>",
                                  "<a href=\"/console?hours=168\">" + words.Html(kLink7Days) + "</a>",
                                  std::to_string(view.bucketSeconds / 60)}) +
          "</p>\n<h2>" + words.Html(kUpdateChecks) + "</h2>\n" +
          CheckInPlot(view.checkIns, view.bucketSeconds, view.now, words) + "\n";
  // Matched with the outcomes as stored; shown in the reader's words.
  static const std::vector<std::string> kOutcomes = {"succeeded", "failed", "ended"};
  // The order must match kOutcomes, because counts are placed by index: index 1 is "failed" there
  // and the failed label and colour here. The labels depend on the reader, so this list is built
  // on each call while kOutcomes is static.
  const std::vector<PlotSeries> outcomeSeries = {{words.Text(kSeriesSucceeded), "#3a8d3a"},
                                                 {words.Text(kSeriesFailed), "#c03030"},
                                                 {words.Text(kSeriesEnded), "#999999"}};
  // Turns the flat list into one row of counts per bucket start. With (3600, succeeded, 4) and
  // (3600, failed, 1) the row for 3600 becomes {4, 1, 0}.
  std::map<std::int64_t, std::vector<std::uint64_t>> outcomes;
  for (const OutcomeBucket& bucket : view.outcomes) {
    std::vector<std::uint64_t>& counts = outcomes[bucket.start];
    // A start seen for the first time gets an empty vector, which this fills with zeros. For a
    // start already present the size is right and the counts stay.
    counts.resize(kOutcomes.size());
    for (std::size_t s = 0; s < kOutcomes.size(); ++s) {
      // Adding, not assigning, sums repeated entries. An outcome outside kOutcomes is counted
      // nowhere, though its bucket still gets a row.
      if (kOutcomes[s] == bucket.outcome) counts[s] += bucket.updates;
    }
  }
  body += "<h2>" + words.Html(kUpdateOutcomesHeading) + "</h2>\n" +
          StackedBarPlot("outcomes", words.Text(kUpdateOutcomesOverTime), outcomeSeries, outcomes, view.bucketSeconds,
                         view.now, [&](std::int64_t at) { return words.Time(at); }) +
          "\n";
  body += "<h2>" + words.Html(kDevicesByRelease) + "</h2>\n" +
          CountTable(words, "by-release", kReleaseSentLast, fleet.byRelease);
  body += "<h2>" + words.Html(kDevicesByOutcome) + "</h2>\n" +
          CountTable(words, "by-outcome", kOutcome, fleet.byOutcome, true);
  body += "<h2>" + words.Html(kDevicesByGroup) + "</h2>\n" + CountTable(words, "by-group", kGroup, fleet.byGroup);
  body += "<h2>" + words.Html(kRolloutsByState) + "</h2>\n<table id=\"rollout-states\"><thead><tr>" +
          Head(words, kState) + Head(words, kRolloutCountHead) + "</tr></thead><tbody>\n";
  // Written out here and not through CountTable, whose second column head speaks of devices while
  // these are counts of rollouts.
  for (const auto& [state, count] : fleet.rollouts) body += "<tr>" + Cell(words.Value(state)) + Number(count) + "</tr>\n";
  body += "</tbody></table>\n";
  return ConsolePage(user, words.Text(kMenuFleet), body, notice);
}

// `page` counts from 0 and is shown from 1. The search text is put back in the field and carried
// in both paging links, so moving between pages keeps the same search.
std::string DeviceListPage(const ConsoleUser& user, const std::string& search, std::uint64_t page,
                           const DevicePage& devices) {
  const ConsoleWords& words = user.words;
  std::string body = "<form method=\"get\" action=\"/console/devices\"><label>" + words.Html(kSerialContains) +
                     " <input type=\"search\" name=\"q\" id=\"search\" value=\"" + Html(search) +
                     "\"></label> <button type=\"submit\">" + words.Html(kSearch) + "</button></form>\n";
  // Rounds up: with 50 to a page, 101 devices give (101 + 49) / 50 = 3 pages. No devices give 0
  // pages, and the shorter count text is used.
  const std::uint64_t pages = (devices.total + kDevicesPerPage - 1) / kDevicesPerPage;
  body += "<p id=\"count\">" +
          (pages > 1 ? words.Html(kDeviceCountPaged, {std::to_string(devices.total), std::to_string(page + 1),
                                                      std::to_string(pages)})
                     : words.Html(kDeviceCount, {std::to_string(devices.total)}));
  body += "</p>\n<table id=\"devices\"><thead><tr>" + Head(words, kSerial) + Head(words, kLastCheck) +
          Head(words, kClient) + Head(words, kRelease) + Head(words, kOutcome) + Head(words, kWave) +
          Head(words, kLogs) + "</tr></thead><tbody>\n";
  for (const DeviceRecord& d : devices.devices) {
    // An empty client version, a release of 0 and a wave of 0 all mean none and show "-". The wave
    // in this record is printed unshifted, unlike choice.wave on the device page, which gets 1
    // added.
    body += "<tr><td>" + DeviceLink(d.serial) + "</td>" + Cell(words.Time(d.lastCheck)) +
            Cell(d.clientVersion.empty() ? "-" : d.clientVersion) +
            Cell(d.release == 0 ? "-" : std::to_string(d.release)) + Cell(OutcomeText(words, d)) +
            Cell(d.rolloutWave == 0 ? "-" : std::to_string(d.rolloutWave)) + Number(d.logsReceived) + "</tr>\n";
  }
  body += "</tbody></table>\n<p>";
  // Besides hiding the link on the first page, this keeps page - 1 from wrapping, since the number
  // is unsigned.
  if (page > 0) {
    body += "<a id=\"previous\" href=\"" +
            Html(ConsoleLink("/console/devices", {{"q", search}, {"page", std::to_string(page - 1)}})) + "\">" +
            words.Html(kPrevious) + "</a> ";
  }
  // Written as page + 1 < pages because pages - 1 would wrap to a huge number when the list is
  // empty.
  if (page + 1 < pages) {
    body += "<a id=\"next\" href=\"" +
            Html(ConsoleLink("/console/devices", {{"q", search}, {"page", std::to_string(page + 1)}})) + "\">" +
            words.Html(kNext) + "</a>";
  }
  body += "</p>\n";
  return ConsolePage(user, words.Text(kMenuDevices), body);
}

// Shows a device from the top down: its state, tags, the operator's forms, updates and logs. The
// tables appear for both roles, with only the controls depending on CanAct.
std::string DevicePageHtml(const ConsoleUser& user, const DeviceView& view, const std::string& notice) {
  const ConsoleWords& words = user.words;
  const DeviceRecord& d = view.record;
  const std::string& serial = d.serial;
  std::string body = "<table id=\"device\"><tbody>\n";
  // Appends straight to body, so the rows appear in the order of the calls below. Values are given
  // as plain text, hence words.Text and not words.Html.
  const auto row = [&](ConsoleTextId name, const std::string& value) {
    body += "<tr>" + Head(words, name) + Cell(value) + "</tr>\n";
  };
  row(kGroup, view.choice.group);
  row(kReleaseItGets, view.choice.release ? std::to_string(*view.choice.release) : words.Text(kNone));
  row(kPinned, view.placement.pinnedRelease ? words.Text(kPinnedTo, {std::to_string(*view.placement.pinnedRelease)})
                                            : words.Text(kNo));
  // The wave is stored from 0, so a choice with wave 0 reads as wave 1. It is looked at only when
  // there is a rollout.
  row(kRollout, view.choice.rollout ? words.Text(kRolloutAndWave, {std::to_string(*view.choice.rollout),
                                                                   std::to_string(view.choice.wave + 1)})
                                    : "-");
  row(kFirstCheck, words.Time(d.firstCheck));
  row(kLastCheck, words.Time(d.lastCheck));
  row(kClient, d.clientVersion.empty() ? "-" : d.clientVersion);
  // The order of the tests matters: an ended update shows its time, then a device with lastCheck 0
  // shows "-", and just what is left reads as not ended.
  row(kLastUpdate, d.updateEnded ? words.Text(kUpdateEndedAt, {words.Time(d.updateEndedAt)})
                   : d.lastCheck == 0 ? "-"
                                      : words.Text(kUpdateNotEnded));
  body += "</tbody></table>\n<h2>" + words.Html(kTags) + "</h2>\n<table id=\"tags\"><thead><tr>" +
          Head(words, kTagName) + Head(words, kTagValue) + "<th></th></tr></thead><tbody>\n";
  for (const auto& [name, value] : view.placement.tags) {
    // For a viewer ActionForm returns nothing, but the cell is still written, so the row keeps the
    // three columns of the head.
    body += "<tr>" + Cell(name) + Cell(value) + "<td>" +
            ActionForm(user, "/console/tags", {{"serial", serial}, {"remove", name}}, words.Text(kRemove)) +
            "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  // These forms have a visible field, which ActionForm cannot make. They therefore repeat by hand
  // what it does: the role test, the token and the escaped serial.
  if (user.CanAct()) {
    body += "<form method=\"post\" action=\"/console/tags\" id=\"tag-form\"><input type=\"hidden\" name=\"csrf\" "
            "value=\"" + Html(user.csrf) + "\"><input type=\"hidden\" name=\"serial\" value=\"" + Html(serial) +
            "\"><label>" + words.Html(kSetTags) +
            " <input type=\"text\" name=\"set\" id=\"tag-set\" placeholder=\"name=value ...\">"
            "</label> <button type=\"submit\" id=\"tag-save\">" + words.Html(kSave) + "</button></form>\n";
    body += "<h2>" + words.Html(kPinHeading) + "</h2>\n<form method=\"post\" action=\"/console/pin\" id=\"pin-form\">"
            "<input type=\"hidden\" name=\"csrf\" value=\"" + Html(user.csrf) +
            "\"><input type=\"hidden\" name=\"serial\" value=\"" + Html(serial) +
            "\"><select name=\"release_number\" id=\"pin-release\">";
    // The option posts the release id alone; the name beside it is for the reader.
    for (const ReleaseRecord& r : view.releases) {
      body += "<option value=\"" + std::to_string(r.id) + "\">" + std::to_string(r.id) + " " + Html(r.name) +
              "</option>";
    }
    body += "</select> <button type=\"submit\" id=\"pin\">" + words.Html(kPinButton) + "</button></form> ";
    // Unpinning posts to the same address as pinning, with "unpin" in place of "release_number",
    // and is offered only while a pin exists.
    if (view.placement.pinnedRelease) {
      body += ActionForm(user, "/console/pin", {{"serial", serial}, {"unpin", "yes"}}, words.Text(kUnpin));
    }
    body += "\n";
  }
  body += "<h2>" + words.Html(kUpdates) + "</h2>\n<table id=\"updates\"><thead><tr>" + Head(words, kRelease) +
          Head(words, kSent) + Head(words, kFilesSent) + Head(words, kEnded) + Head(words, kOutcome) +
          Head(words, kReason) + Head(words, kConfirmed) + "</tr></thead><tbody>\n";
  // A failed outcome gets its own cell with the class that kStyle colours red. It bypasses Cell,
  // so it has to call Html itself. The test uses the stored word, which holds in either language.
  for (const DeviceUpdate& u : view.updates) {
    body += "<tr>" + Number(static_cast<std::uint64_t>(u.releaseId)) + Cell(words.Time(u.sentAt)) +
            Number(u.filesSent) + Cell(words.Time(u.endedAt)) +
            (u.outcome == "failed" ? "<td class=\"no\">" + Html(words.Value(u.outcome)) + "</td>"
                                   : Cell(words.Value(u.outcome))) +
            Cell(u.reason) + Cell(words.Time(u.confirmedAt)) + "</tr>\n";
  }
  body += "</tbody></table>\n<h2>" + words.Html(kLogs) + "</h2>\n";
  // The link to all logs is left out when there are none, while the table below is written even if
  // empty.
  if (!view.logs.empty()) {
    body += "<p><a id=\"all-logs\" href=\"" + Html(ConsoleLink("/console/logs", {{"serial", serial}})) + "\">" +
            words.Html(kAllLogsArchive) + "</a></p>\n";
  }
  body += "<table id=\"logs\"><thead><tr>" + Head(words, kLog) + Head(words, kBytes) + Head(words, kReceived) +
          "</tr></thead><tbody>\n";
  for (const LogRecord& log : view.logs) {
    // A log is addressed by serial and path together. The path is sent as a query value, so its
    // special characters cannot change the link.
    body += "<tr><td><a class=\"log\" href=\"" +
            Html(ConsoleLink("/console/log", {{"serial", serial}, {"path", log.path}})) + "\">" + Html(log.path) +
            "</a></td>" + Number(log.size) + Cell(words.Time(log.received)) + "</tr>\n";
  }
  body += "</tbody></table>\n";
  return ConsolePage(user, words.Text(kDeviceTitle, {serial}), body, notice);
}

std::string ReleasesPage(const ConsoleUser& user, const ReleasesView& view, const std::string& notice) {
  const ConsoleWords& words = user.words;
  // The release section is rendered elsewhere and calls back for each rollout's controls, which
  // keeps the rights and the token in this function. The lambda captures by reference and is used
  // within this call.
  std::string body = RenderReleaseSection(
      view,
      [&](const RolloutRecord& r) {
        std::string forms;
        const std::string id = std::to_string(r.id);
        // The action word is both the posted value and the end of the button's id: pausing rollout
        // 7 gives "rollout-7-pause". Renaming one renames the other.
        const auto button = [&](const char* action, ConsoleTextId label) {
          forms += ActionForm(user, "/console/rollout", {{"id", id}, {"action", action}}, words.Text(label),
                              "rollout-" + id + "-" + action);
        };
        // A running rollout can be paused or aborted, and a paused or halted one resumed or
        // aborted. In other states there are no buttons.
        if (r.state == "running") button("pause", kPause);
        if (r.state == "paused" || r.state == "halted") button("resume", kResume);
        if (r.state == "running" || r.state == "paused" || r.state == "halted") button("abort", kAbort);
        // For a viewer each call added an empty string, so forms is still empty here and no hollow
        // div is written.
        return forms.empty() ? std::string() : "<div class=\"actions\">" + forms + "</div>\n";
      },
      words);
  // This test must come before the signing section is put in front, whose text would hide that the
  // release section is empty.
  if (body.empty()) body = "<p>" + words.Html(kNothingReleased) + "</p>\n";
  body = RenderSigningSection(view.signing, view.releases, view.now, words) + body;
  return ConsolePage(user, words.Text(kMenuReleases), body, notice);
}

// Prints the entries in the order given and takes the last one as the point to continue from, so
// the caller has to pass them newest first.
std::string AuditPageHtml(const ConsoleUser& user, const std::vector<AuditEntry>& entries) {
  const ConsoleWords& words = user.words;
  std::string body = "<p>" +
                     words.Html(kAuditIntro, {"<a href=\"/console/audit.csv\">" + words.Html(kAllAsCsv) + "</a>",
                                              "<a href=\"/console/audit.json\">" + words.Html(kAsJson) + "</a>"}) +
                     "</p>\n<table id=\"audit\"><thead><tr><th>#</th>" + Head(words, kWhen) + Head(words, kActor) +
                     Head(words, kAction) + Head(words, kTarget) + Head(words, kBefore) + Head(words, kAfter) +
                     "</tr></thead><tbody>\n";
  for (const AuditEntry& e : entries) {
    // The kind of actor is a stored code and is translated; the actor's name, the action and the
    // values before and after appear as recorded.
    body += "<tr>" + Number(static_cast<std::uint64_t>(e.id)) + Cell(words.Time(e.at)) +
            Cell(words.Value(e.actorKind) + " " + e.actor) + Cell(e.action) + Cell(e.target) + Cell(e.before) + Cell(e.after) +
            "</tr>\n";
  }
  body += "</tbody></table>\n";
  // A page that is not full has nothing after it, and neither has one ending at id 1. The size
  // test also guards back(), which must not be called on an empty list. A page ending at id 201
  // links to before=201.
  if (entries.size() == kAuditPerPage && entries.back().id > 1) {
    body += "<p><a id=\"older\" href=\"" +
            Html(ConsoleLink("/console/audit", {{"before", std::to_string(entries.back().id)}})) + "\">" +
            words.Html(kOlder) + "</a></p>\n";
  }
  return ConsolePage(user, words.Text(kMenuAudit), body);
}

}  // namespace jov_server
