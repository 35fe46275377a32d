#include "server/fleet/audit_report.h"

#include <algorithm>

#include "server/fleet/fleet_report.h"

namespace jov_server {

namespace {

// RFC 4180: every field quoted, a quote doubled; line breaks stay inside
// the quotes. Nothing else is changed, so the export holds what the
// digests cover.
std::string CsvField(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string AuditTable(const std::vector<AuditEntry>& entries) {
  std::string out = "ID     WHEN                  ACTOR                          ACTION               TARGET\n";
  for (const AuditEntry& e : entries) {
    std::string line = std::to_string(e.id);
    line.resize(std::max<std::size_t>(line.size() + 1, 7), ' ');
    line += UtcTime(e.at);
    line.resize(std::max<std::size_t>(line.size() + 1, 29), ' ');
    line += e.actorKind + " " + e.actor;
    line.resize(std::max<std::size_t>(line.size() + 1, 60), ' ');
    line += e.action;
    line.resize(std::max<std::size_t>(line.size() + 1, 81), ' ');
    line += e.target;
    if (!e.before.empty() || !e.after.empty()) line += "  (" + e.before + " -> " + e.after + ")";
    out += line + "\n";
  }
  return out;
}

std::string AuditJson(const std::vector<AuditEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AuditEntry& e = entries[i];
    out += i == 0 ? "\n" : ",\n";
    out += "  {\"id\": " + std::to_string(e.id) + ", \"at\": " + std::to_string(e.at) + ", \"actor_kind\": \"" +
           JsonEscaped(e.actorKind) + "\", \"actor\": \"" + JsonEscaped(e.actor) + "\", \"action\": \"" +
           JsonEscaped(e.action) + "\", \"target\": \"" + JsonEscaped(e.target) + "\", \"before\": \"" +
           JsonEscaped(e.before) + "\", \"after\": \"" + JsonEscaped(e.after) + "\", \"prev_digest\": \"" +
           e.prevDigest + "\", \"digest\": \"" + e.digest + "\"}";
  }
  return out + (entries.empty() ? "]\n" : "\n]\n");
}

std::string AuditCsv(const std::vector<AuditEntry>& entries) {
  std::string out = "id,at,actor_kind,actor,action,target,before,after,prev_digest,digest\r\n";
  for (const AuditEntry& e : entries) {
    out += std::to_string(e.id) + "," + std::to_string(e.at);
    for (const std::string* field : {&e.actorKind, &e.actor, &e.action, &e.target, &e.before, &e.after,
                                     &e.prevDigest, &e.digest}) {
      out += "," + CsvField(*field);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace jov_server
