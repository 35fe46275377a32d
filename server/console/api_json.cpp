/*
 * Turns the console's view structs into JSON text by appending to one string per answer, with no
 * JSON tree in between. Text written here goes through Quoted, numbers through std::to_string, and
 * ids that may be absent through OptionalNumber. Lists keep the order the view holds them in, and
 * each answer ends with a newline. Nothing is looked up or remembered between calls, so the caller
 * must fill the view first.
 */
#include "server/console/api_json.h"

#include "server/fleet/fleet_report.h"

namespace jov_server {

namespace {

// JsonEscaped handles the inside of the string and the quotes are added here. Text joined to an
// answer without this call could end its string early and spoil the whole document.
std::string Quoted(std::string_view text) { return "\"" + JsonEscaped(text) + "\""; }

// Writes the map as one object, in the map's own sorted order of names, so equal counts give equal
// text. {a: 1, b: 2} becomes {"a": 1, "b": 2}, and an empty map becomes {}.
std::string CountsJson(const std::map<std::string, std::uint64_t>& counts) {
  std::string out = "{";
  for (const auto& [name, count] : counts) {
    // A length above 1 means an entry already follows the opening brace, so this one needs a comma
    // before it.
    out += (out.size() > 1 ? ", " : "") + Quoted(name) + ": " + std::to_string(count);
  }
  return out + "}";
}

// An absent value becomes a bare null, which a reader can tell from a real 0.
std::string OptionalNumber(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

}  // namespace

std::string FleetJsonOf(const OverviewView& view) {
  std::string out = "{\"accounts\": " + std::to_string(view.accounts) +
                    ", \"devices\": " + std::to_string(view.fleet.figures.devices) +
                    ", \"log_files\": " + std::to_string(view.fleet.figures.logFiles) +
                    ", \"log_bytes\": " + std::to_string(view.fleet.figures.logBytes) +
                    ",\n \"devices_by_release\": " + CountsJson(view.fleet.byRelease) +
                    ",\n \"devices_by_outcome\": " + CountsJson(view.fleet.byOutcome) +
                    ",\n \"devices_by_group\": " + CountsJson(view.fleet.byGroup) +
                    ",\n \"rollouts_by_state\": " + CountsJson(view.fleet.rollouts) +
                    ",\n \"bucket_seconds\": " + std::to_string(view.bucketSeconds) + ",\n \"check_ins\": [";
  for (std::size_t i = 0; i < view.checkIns.size(); ++i) {
    // The separator is made a std::string first because two character pointers cannot be added
    // with +.
    out += std::string(i == 0 ? "" : ", ") + "{\"start\": " + std::to_string(view.checkIns[i].start) +
           ", \"checks\": " + std::to_string(view.checkIns[i].checks) + "}";
  }
  out += "],\n \"outcomes\": [";
  // The entries stay flat: two outcomes of one bucket give two objects with the same start.
  // OverviewPage groups them by start for its plot, but a reader of the API must do that itself.
  for (std::size_t i = 0; i < view.outcomes.size(); ++i) {
    const OutcomeBucket& b = view.outcomes[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"start\": " + std::to_string(b.start) +
           ", \"outcome\": " + Quoted(b.outcome) + ", \"updates\": " + std::to_string(b.updates) + "}";
  }
  return out + "]}\n";
}

// The total comes from the page record and not from the length of its list, so a reader can
// compare it with the offset to see how far the list goes. The offset is only echoed.
std::string DevicePageJson(std::uint64_t offset, const DevicePage& page) {
  std::string out = "{\"total\": " + std::to_string(page.total) + ", \"offset\": " + std::to_string(offset) +
                    ", \"devices\": [";
  for (std::size_t i = 0; i < page.devices.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + DeviceJson(page.devices[i]);
  // An empty list closes on the same line as []; otherwise the bracket goes on a line of its own
  // below the last device.
  return out + (page.devices.empty() ? "]}\n" : "\n]}\n");
}

// Joins the device's record with what was chosen for it and where it was placed. The chosen
// release and the pinned release are separate fields, and either can be null on its own.
std::string DeviceJsonOf(const DeviceView& view) {
  std::string out = "{\"device\": " + DeviceJson(view.record) + ",\n \"group\": " + Quoted(view.choice.group) +
                    ", \"release_chosen\": " + OptionalNumber(view.choice.release) +
                    ", \"pinned_release\": " + OptionalNumber(view.placement.pinnedRelease) +
                    ", \"rollout\": " + OptionalNumber(view.choice.rollout) + ",\n \"tags\": {";
  // The pairs become the keys of one object. Nothing here merges repeated names, so the keys are
  // as distinct as the tags in the view.
  for (std::size_t i = 0; i < view.placement.tags.size(); ++i) {
    out += (i == 0 ? "" : ", ") + Quoted(view.placement.tags[i].first) + ": " + Quoted(view.placement.tags[i].second);
  }
  out += "},\n \"updates\": [";
  // Times go out as the record's plain numbers, where the device page passes the same fields
  // through words.Time.
  for (std::size_t i = 0; i < view.updates.size(); ++i) {
    const DeviceUpdate& u = view.updates[i];
    out += std::string(i == 0 ? "\n  " : ",\n  ") + "{\"release\": " + std::to_string(u.releaseId) +
           ", \"sent_at\": " + std::to_string(u.sentAt) + ", \"files_sent\": " + std::to_string(u.filesSent) +
           ", \"ended_at\": " + std::to_string(u.endedAt) + ", \"outcome\": " + Quoted(u.outcome) +
           ", \"reason\": " + Quoted(u.reason) + ", \"confirmed_at\": " + std::to_string(u.confirmedAt) + "}";
  }
  out += "],\n \"logs\": [";
  for (std::size_t i = 0; i < view.logs.size(); ++i) {
    const LogRecord& log = view.logs[i];
    out += std::string(i == 0 ? "\n  " : ",\n  ") + "{\"path\": " + Quoted(log.path) +
           ", \"size\": " + std::to_string(log.size) + ", \"received\": " + std::to_string(log.received) + "}";
  }
  return out + "]}\n";
}

std::string ReleasesJson(const ReleasesView& view) {
  std::string out = "{\"releases\": [";
  for (std::size_t i = 0; i < view.releases.size(); ++i) {
    const ReleaseRecord& r = view.releases[i];
    out += std::string(i == 0 ? "\n  " : ",\n  ") + "{\"id\": " + std::to_string(r.id) + ", \"name\": " +
           Quoted(r.name) + ", \"notes\": " + Quoted(r.notes) + ", \"created\": " + std::to_string(r.created) +
           ", \"files\": " + std::to_string(r.fileCount) + ", \"bytes\": " + std::to_string(r.totalBytes) +
           ", \"retired\": " + std::to_string(r.retired) + "}";
  }
  out += "],\n \"groups\": [";
  for (std::size_t i = 0; i < view.groups.size(); ++i) {
    const DeviceGroup& g = view.groups[i];
    out += std::string(i == 0 ? "\n  " : ",\n  ") + "{\"name\": " + Quoted(g.name) + ", \"position\": " +
           std::to_string(g.position) + ", \"rule\": " + Quoted(g.rule) + ", \"release\": " + OptionalNumber(g.releaseId) +
           "}";
  }
  out += "],\n \"rollouts\": [";
  for (std::size_t i = 0; i < view.rollouts.size(); ++i) {
    const RolloutRecord& r = view.rollouts[i].rollout;
    // The open wave is stored counting from 0 and reported counting from 1, so a stored 0 reads
    // "wave_open": 1. The wave numbers in wave_counts are shifted the same way and must stay in
    // step with it.
    out += std::string(i == 0 ? "\n  " : ",\n  ") + "{\"id\": " + std::to_string(r.id) + ", \"group\": " +
           Quoted(r.group) + ", \"release\": " + std::to_string(r.releaseId) + ", \"previous_release\": " +
           OptionalNumber(r.previousReleaseId) + ", \"state\": " + Quoted(r.state) + ", \"why\": " + Quoted(r.why) +
           ", \"waves\": " + Quoted(r.waves) + ", \"wave_open\": " + std::to_string(r.wave + 1) + ", \"wave_counts\": [";
    const auto& waves = view.rollouts[i].waves;
    for (std::size_t w = 0; w < waves.size(); ++w) {
      out += std::string(w == 0 ? "" : ", ") + "{\"wave\": " + std::to_string(waves[w].wave + 1) +
             ", \"devices\": " + std::to_string(waves[w].devices) + ", \"sent\": " + std::to_string(waves[w].sent) +
             ", \"succeeded\": " + std::to_string(waves[w].succeeded) + ", \"failed\": " +
             std::to_string(waves[w].failed) + ", \"confirmed\": " + std::to_string(waves[w].confirmed) + "}";
    }
    // Closes the wave_counts list and then the rollout object, also when the rollout has no waves.
    out += "]}";
  }
  return out + "]}\n";
}

// Just kDone counts as ok. The other statuses all read false, and the message is what tells them
// apart, since the status itself is not sent.
std::string ActionJson(const ActionResult& result) {
  return std::string("{\"ok\": ") + (result.status == ActionStatus::kDone ? "true" : "false") +
         ", \"message\": " + Quoted(result.message) + "}\n";
}

}  // namespace jov_server
