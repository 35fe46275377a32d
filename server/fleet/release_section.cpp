/*
 * Builds the HTML for releases, groups and rollouts from a view that was read beforehand. Stored
 * values become cells through Cell, which escapes them, while headings come from words.Html as
 * ready markup. The signing columns depend on whether there is a root, and the tables of groups
 * and rollouts follow the releases.
 */
#include "server/fleet/release_section.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"
#include "server/fleet/signing_section.h"

namespace jov_server {

namespace {

using enum ConsoleTextId;

std::string Number(std::uint64_t value) { return Cell(std::to_string(value)); }

std::string Heads(const ConsoleWords& words, std::initializer_list<ConsoleTextId> ids) {
  std::string out;
  for (const ConsoleTextId id : ids) out += "<th>" + words.Html(id) + "</th>";
  return out;
}

// Gives "-" for no release, "7 spring" for a listed one, and the bare number for one that is not
// in the view. The result is plain text, which callers still have to escape.
std::string ReleaseName(const ReleasesView& view, const std::optional<std::int64_t>& id) {
  if (!id) return "-";
  for (const ReleaseRecord& release : view.releases) {
    if (release.id == *id) return std::to_string(release.id) + " " + release.name;
  }
  return std::to_string(*id);
}

// A release's document expiry and "K of T" signatures, marked when they
// keep devices that check signatures from taking it.
std::string SigningCells(const ReleasesView& view, std::int64_t release, const ConsoleWords& words) {
  // Call this only when the view has a root: the threshold below is read from it without a test.
  const ReleaseSigning signing = view.signing.Of(release);
  const std::uint32_t threshold = view.signing.root->releaseThreshold;
  const auto marked = [](bool bad, const std::string& text) {
    return bad ? "<td class=\"no\">" + Html(text) + "</td>" : Cell(text);
  };
  const std::string expires = signing.documented ? words.Time(signing.expires) : words.Text(kNoDocumentYet);
  // The expiry is judged only when there is a document, since without one there is no date to
  // compare. The signatures are judged either way: with a threshold of 2, one signature is marked.
  return marked(signing.documented && ExpiresSoon(signing.expires, view.now), expires) +
         marked(signing.signatures < threshold,
                words.Text(kSignaturesOf, {std::to_string(signing.signatures), std::to_string(threshold)}));
}

}  // namespace

std::string RenderReleaseSection(const ReleasesView& view,
                                 const std::function<std::string(const RolloutRecord&)>& rolloutActions,
                                 const ConsoleWords& words) {
  if (view.releases.empty()) return "";
  // Decides both the two extra heads and the two extra cells of each row; if they disagreed, the
  // columns would shift.
  const bool signedHere = view.signing.root.has_value();
  std::string out = "<h2>" + words.Html(kReleasesHeading) + "</h2>\n<table id=\"releases\"><thead><tr>" +
                    Heads(words, {kRelease, kReleaseName, kFiles, kBytes, kMade, kNotes});
  out += (signedHere ? Heads(words, {kDocumentExpires, kSignatures}) : "") + "</tr></thead><tbody>\n";
  for (const ReleaseRecord& r : view.releases) {
    // A retired release keeps its number and name; its files and
    // document are gone.
    const std::string name = r.retired == 0 ? r.name : words.Text(kRetiredRelease, {r.name, words.Time(r.retired)});
    // A retired release gets two dashes, so that its row stays as long as the others.
    const std::string signing =
        !signedHere ? "" : r.retired == 0 ? SigningCells(view, r.id, words) : Cell("-") + Cell("-");
    out += "<tr>" + Cell(std::to_string(r.id)) + Cell(name) + Number(r.fileCount) + Number(r.totalBytes) +
           Cell(words.Time(r.created)) + Cell(r.notes) + signing + "</tr>\n";
  }
  out += "</tbody></table>\n<h2>" + words.Html(kGroupsHeading) + "</h2>\n<table id=\"groups\"><thead><tr>" +
         Heads(words, {kGroup, kPosition, kRule, kRelease}) + "</tr></thead><tbody>\n";
  for (const DeviceGroup& g : view.groups) {
    // The default group is known by its name alone. Its stored position and rule are not shown: it
    // comes last and takes the devices that no other group took. For the other groups an empty
    // rule means every device.
    const bool fallback = g.name == "default";
    out += "<tr>" + Cell(g.name) + Cell(fallback ? words.Text(kLastPosition) : std::to_string(g.position)) +
           Cell(fallback ? words.Text(kEveryOtherDevice) : g.rule.empty() ? words.Text(kEveryDevice) : g.rule) +
           Cell(ReleaseName(view, g.releaseId)) + "</tr>\n";
  }
  out += "</tbody></table>\n";
  if (view.rollouts.empty()) return out;
  out += "<h2>" + words.Html(kRolloutsHeading) + "</h2>\n";
  for (const RolloutView& v : view.rollouts) {
    const RolloutRecord& r = v.rollout;
    // The values given to words.Html go into the heading as markup, as the arrow and the span
    // show. So each stored text is escaped here, one by one, before it is passed.
    out += "<h3 id=\"rollout-" + std::to_string(r.id) + "\">" +
           words.Html(kRolloutHeading,
                      {std::to_string(r.id), Html(r.group),
                       Html(ReleaseName(view, r.previousReleaseId)) + " &rarr; " + Html(ReleaseName(view, r.releaseId)),
                       std::string("<span class=\"") + (r.state == "halted" ? "no" : "state") + "\">" +
                           Html(words.Value(r.state)) + "</span>"});
    if (!r.why.empty()) out += " (" + Html(r.why) + ")";
    out += "</h3>\n";
    // Tested first because calling an empty std::function throws. What it returns goes into the
    // page as it is, so the callback must escape its own values.
    if (rolloutActions) out += rolloutActions(r);
    out += "<table><thead><tr>" +
           Heads(words, {kWave, kWaveDevices, kWaiting, kWaveSent, kSucceeded, kFailed, kWaveConfirmed}) +
           "</tr></thead><tbody>\n";
    for (const WaveCounts& w : v.waves) {
      // Waves count from 0 in the records and from 1 on the page, and r.wave is the last one open.
      // With r.wave at 1, waves 0 and 1 show as "1" and "2", and wave 2 shows as "3" with the
      // wording for a wave not open yet.
      const bool open = w.wave <= r.wave;
      const std::string wave = std::to_string(w.wave + 1);
      // The devices waiting are those not sent yet: 50 in the wave and 20 sent leave 30. This
      // needs `sent` to be at most `devices`, as Number takes an unsigned value.
      out += "<tr>" + Cell(open ? wave : words.Text(kWaveNotOpen, {wave})) + Number(w.devices) +
             Number(w.devices - w.sent) + Number(w.sent) + Number(w.succeeded) + Number(w.failed) + Number(w.confirmed) +
             "</tr>\n";
    }
    out += "</tbody></table>\n";
  }
  return out;
}

}  // namespace jov_server
