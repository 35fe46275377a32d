#include "server/fleet/release_section.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"
#include "server/fleet/signing_section.h"

namespace jov_server {

namespace {

std::string Number(std::uint64_t value) { return Cell(std::to_string(value)); }

std::string ReleaseName(const ReleasesView& view, const std::optional<std::int64_t>& id) {
  if (!id) return "-";
  for (const ReleaseRecord& release : view.releases) {
    if (release.id == *id) return std::to_string(release.id) + " " + release.name;
  }
  return std::to_string(*id);
}

// A release's document expiry and "K of T" signatures, marked when they
// keep devices that check signatures from taking it.
std::string SigningCells(const ReleasesView& view, std::int64_t release) {
  const ReleaseSigning signing = view.signing.Of(release);
  const std::uint32_t threshold = view.signing.root->releaseThreshold;
  const auto marked = [](bool bad, const std::string& text) {
    return bad ? "<td class=\"no\">" + Html(text) + "</td>" : Cell(text);
  };
  const std::string expires = signing.documented ? UtcTime(signing.expires) : "no document yet";
  return marked(signing.documented && ExpiresSoon(signing.expires, view.now), expires) +
         marked(signing.signatures < threshold,
                std::to_string(signing.signatures) + " of " + std::to_string(threshold));
}

}  // namespace

std::string RenderReleaseSection(const ReleasesView& view,
                                 const std::function<std::string(const RolloutRecord&)>& rolloutActions) {
  if (view.releases.empty()) return "";
  const bool signedHere = view.signing.root.has_value();
  std::string out = "<h2>Releases</h2>\n<table id=\"releases\"><thead><tr><th>Release</th><th>Name</th><th>Files</th>"
                    "<th>Bytes</th><th>Made</th><th>Notes</th>";
  out += signedHere ? "<th>Document expires</th><th>Signatures</th></tr></thead><tbody>\n" : "</tr></thead><tbody>\n";
  for (const ReleaseRecord& r : view.releases) {
    // A retired release keeps its number and name; its files and
    // document are gone.
    const std::string name = r.retired == 0 ? r.name : r.name + " (retired " + UtcTime(r.retired) + ")";
    const std::string signing = !signedHere ? "" : r.retired == 0 ? SigningCells(view, r.id) : Cell("-") + Cell("-");
    out += "<tr>" + Cell(std::to_string(r.id)) + Cell(name) + Number(r.fileCount) + Number(r.totalBytes) +
           Cell(UtcTime(r.created)) + Cell(r.notes) + signing + "</tr>\n";
  }
  out += "</tbody></table>\n<h2>Groups</h2>\n<table id=\"groups\"><thead><tr><th>Group</th><th>Position</th>"
         "<th>Rule</th><th>Release</th></tr></thead><tbody>\n";
  for (const DeviceGroup& g : view.groups) {
    const bool fallback = g.name == "default";
    out += "<tr>" + Cell(g.name) + Cell(fallback ? "last" : std::to_string(g.position)) +
           Cell(fallback ? "every other device" : g.rule.empty() ? "every device" : g.rule) +
           Cell(ReleaseName(view, g.releaseId)) + "</tr>\n";
  }
  out += "</tbody></table>\n";
  if (view.rollouts.empty()) return out;
  out += "<h2>Rollouts</h2>\n";
  for (const RolloutView& v : view.rollouts) {
    const RolloutRecord& r = v.rollout;
    out += "<h3 id=\"rollout-" + std::to_string(r.id) + "\">Rollout " + std::to_string(r.id) + ": " + Html(r.group) +
           ", " + Html(ReleaseName(view, r.previousReleaseId)) + " &rarr; " + Html(ReleaseName(view, r.releaseId)) +
           ", <span class=\"" + (r.state == "halted" ? "no" : "state") + "\">" + Html(r.state) + "</span>";
    if (!r.why.empty()) out += " (" + Html(r.why) + ")";
    out += "</h3>\n";
    if (rolloutActions) out += rolloutActions(r);
    out += "<table><thead><tr><th>Wave</th><th>Devices</th><th>Waiting</th><th>Sent</th><th>Succeeded</th>"
           "<th>Failed</th><th>Confirmed</th></tr></thead><tbody>\n";
    for (const WaveCounts& w : v.waves) {
      const bool open = w.wave <= r.wave;
      out += "<tr>" + Cell(std::to_string(w.wave + 1) + (open ? "" : " (not open)")) + Number(w.devices) +
             Number(w.devices - w.sent) + Number(w.sent) + Number(w.succeeded) + Number(w.failed) + Number(w.confirmed) +
             "</tr>\n";
    }
    out += "</tbody></table>\n";
  }
  return out;
}

}  // namespace jov_server
