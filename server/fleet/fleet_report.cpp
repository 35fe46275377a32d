/*
 * Turns device records into a padded text table or into JSON. FleetTable makes every cell first,
 * since the column widths depend on all rows, and then writes the lines; FleetJson joins the
 * objects that DeviceJson makes. Client versions and outcomes pass through Printable on their way
 * to the table, and text fields through JsonEscaped on their way to JSON.
 */
#include "server/fleet/fleet_report.h"

#include "server/catalog/published_path.h"
#include "server/common/clock.h"

#include <algorithm>
#include <cstdio>

namespace jov_server {

// Negative times count as never too.
std::string UtcTime(std::int64_t unixSeconds) {
  if (unixSeconds <= 0) return "-";
  return UtcText(unixSeconds, "%Y-%m-%d %H:%M:%SZ");
}

// Walks the text by UTF-8 sequence: length 0 is a byte that belongs to no character, more than 1
// is a character copied whole, and exactly 1 is ASCII, which the later branches quote, escape or
// copy. `i` must move on in each branch, or the loop would not end.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) {
      // Rows of earlier versions may hold bytes that are not UTF-8; JSON
      // must be, so each such byte becomes U+FFFD.
      out += "\xEF\xBF\xBD";
      i += 1;
    } else if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      i += 1;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
      i += 1;
    } else {
      out.push_back(c);
      i += 1;
    }
  }
  return out;
}

namespace {

// A reported client version is the device's text: only printable ASCII
// reaches a terminal.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) out.push_back(c > 0x20 && c < 0x7F ? c : '?');
  return out.empty() ? "-" : out;
}

}  // namespace

std::string FleetTable(const std::vector<DeviceRecord>& devices) {
  // Heads and cells must agree in number and order: `widths` has one entry per head, and a row
  // with more cells would write past its end.
  const std::vector<std::string> heads = {"serial", "first check", "last check", "client", "list files", "list bytes",
                                          "files sent", "bytes sent", "ended", "logs", "log bytes", "last log",
                                          "release", "outcome", "wave"};
  std::vector<std::vector<std::string>> rows;
  for (const DeviceRecord& d : devices) {
    // Zero releases and waves and empty outcomes show as "-". A confirmed device shows "confirmed"
    // in place of its outcome, but only when it has an outcome.
    rows.push_back({d.serial, UtcTime(d.firstCheck), UtcTime(d.lastCheck), Printable(d.clientVersion),
                    std::to_string(d.listEntries), std::to_string(d.listBytes), std::to_string(d.filesSent),
                    std::to_string(d.bytesSent), d.updateEnded ? "yes" : "no", std::to_string(d.logsReceived),
                    std::to_string(d.logBytes), UtcTime(d.lastLog),
                    d.release == 0 ? "-" : std::to_string(d.release),
                    d.outcome.empty() ? "-" : d.confirmed ? "confirmed" : Printable(d.outcome),
                    d.rolloutWave == 0 ? "-" : std::to_string(d.rolloutWave)});
  }
  std::vector<std::size_t> widths;
  for (const std::string& head : heads) widths.push_back(head.size());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // Pads to the column's width and two more: a cell of 3 in a column of 6 gets 5 spaces. The
      // subtraction cannot go below zero, as the widths were taken from these same cells. The last
      // cell gets none, so lines have no trailing spaces.
      if (i + 1 < cells.size()) out += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    out += '\n';
  };
  line(heads);
  for (const auto& row : rows) line(row);
  out += std::to_string(devices.size()) + (devices.size() == 1 ? " device\n" : " devices\n");
  return out;
}

// Values go out as stored, unlike in the table: times are Unix seconds, and 0 stays 0 instead of
// "-".
std::string DeviceJson(const DeviceRecord& d) {
  return "{\"serial\": \"" + JsonEscaped(d.serial) + "\", \"first_check\": " + std::to_string(d.firstCheck) +
         ", \"last_check\": " + std::to_string(d.lastCheck) + ", \"client_version\": \"" +
         JsonEscaped(d.clientVersion) + "\", \"list_entries\": " + std::to_string(d.listEntries) +
         ", \"list_bytes\": " + std::to_string(d.listBytes) + ", \"files_sent\": " + std::to_string(d.filesSent) +
         ", \"bytes_sent\": " + std::to_string(d.bytesSent) + ", \"update_ended\": " + (d.updateEnded ? "true" : "false") +
         ", \"update_ended_at\": " + std::to_string(d.updateEndedAt) +
         ", \"logs_received\": " + std::to_string(d.logsReceived) + ", \"log_bytes\": " + std::to_string(d.logBytes) +
         ", \"last_log\": " + std::to_string(d.lastLog) + ", \"release\": " + std::to_string(d.release) +
         ", \"outcome\": \"" + JsonEscaped(d.outcome) + "\", \"outcome_reason\": \"" + JsonEscaped(d.outcomeReason) +
         "\", \"confirmed\": " + (d.confirmed ? "true" : "false") +
         ", \"rollout_wave\": " + std::to_string(d.rolloutWave) + "}";
}

std::string FleetJson(const std::vector<DeviceRecord>& devices) {
  std::string out = "{\"devices\": [";
  // The comma goes before each object except the first, so none is left over at the end; an empty
  // fleet gives {"devices": []}.
  for (std::size_t i = 0; i < devices.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + DeviceJson(devices[i]);
  out += devices.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace jov_server
