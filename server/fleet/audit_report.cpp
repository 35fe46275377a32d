#include "server/fleet/audit_report.h"

#include <algorithm>

#include "server/common/plain_text.h"
#include "server/fleet/fleet_report.h"

namespace jov_server {

namespace {

// The first characters that make a spreadsheet take a cell for a formula
// (or that it drops before looking for one), and the quote that marks a
// cell as text.
constexpr std::string_view kFormulaStart = "=+-@\t\r";
constexpr char kTextMark = '\'';

// RFC 4180: every field quoted, a quote doubled; line breaks stay inside
// the quotes. A field that a spreadsheet would run as a formula gets a
// quote before it, and so does one that begins with a quote, so that one
// leading quote taken off every field that has one gives back exactly what
// the digests cover.
std::string CsvField(const std::string& text) {
  std::string out = "\"";
  if (!text.empty() && (kFormulaStart.find(text.front()) != std::string_view::npos || text.front() == kTextMark)) {
    out += kTextMark;
  }
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// For a terminal: texts stored before names were checked print escaped,
// never as control sequences.
std::string TableRow(const AuditEntry& e) {
  std::string line = std::to_string(e.id);
  line.resize(std::max<std::size_t>(line.size() + 1, 7), ' ');
  line += UtcTime(e.at);
  line.resize(std::max<std::size_t>(line.size() + 1, 29), ' ');
  line += EscapedForTerminal(e.actorKind) + " " + EscapedForTerminal(e.actor);
  line.resize(std::max<std::size_t>(line.size() + 1, 60), ' ');
  line += EscapedForTerminal(e.action);
  line.resize(std::max<std::size_t>(line.size() + 1, 81), ' ');
  line += EscapedForTerminal(e.target);
  if (!e.before.empty() || !e.after.empty()) {
    line += "  (" + EscapedForTerminal(e.before) + " -> " + EscapedForTerminal(e.after) + ")";
  }
  return line + "\n";
}

std::string JsonEntry(const AuditEntry& e) {
  return "  {\"id\": " + std::to_string(e.id) + ", \"at\": " + std::to_string(e.at) + ", \"actor_kind\": \"" +
         JsonEscaped(e.actorKind) + "\", \"actor\": \"" + JsonEscaped(e.actor) + "\", \"action\": \"" +
         JsonEscaped(e.action) + "\", \"target\": \"" + JsonEscaped(e.target) + "\", \"before\": \"" +
         JsonEscaped(e.before) + "\", \"after\": \"" + JsonEscaped(e.after) + "\", \"prev_digest\": \"" +
         e.prevDigest + "\", \"digest\": \"" + e.digest + "\", \"key_id\": " + std::to_string(e.keyId) + "}";
}

std::string CsvRow(const AuditEntry& e) {
  std::string out = std::to_string(e.id) + "," + std::to_string(e.at);
  for (const std::string* field : {&e.actorKind, &e.actor, &e.action, &e.target, &e.before, &e.after,
                                   &e.prevDigest, &e.digest}) {
    out += "," + CsvField(*field);
  }
  return out + "," + std::to_string(e.keyId) + "\r\n";
}

std::string Whole(AuditFormat format, const std::vector<AuditEntry>& entries) {
  std::string out = AuditExportOpening(format);
  for (std::size_t i = 0; i < entries.size(); ++i) out += AuditRow(format, entries[i], i == 0);
  return out + AuditTail(format, !entries.empty());
}

}  // namespace

std::string AuditExportOpening(AuditFormat format) {
  switch (format) {
    case AuditFormat::kTable:
      return "ID     WHEN                  ACTOR                          ACTION               TARGET\n";
    case AuditFormat::kJson:
      return "[";
    case AuditFormat::kCsv:
      return "id,at,actor_kind,actor,action,target,before,after,prev_digest,digest,key_id\r\n";
  }
  return {};
}

std::string AuditRow(AuditFormat format, const AuditEntry& entry, bool first) {
  switch (format) {
    case AuditFormat::kTable:
      return TableRow(entry);
    case AuditFormat::kJson:
      return (first ? "\n" : ",\n") + JsonEntry(entry);
    case AuditFormat::kCsv:
      return CsvRow(entry);
  }
  return {};
}

std::string AuditTail(AuditFormat format, bool any) {
  if (format != AuditFormat::kJson) return {};
  return any ? "\n]\n" : "]\n";
}

std::string AuditTable(const std::vector<AuditEntry>& entries) { return Whole(AuditFormat::kTable, entries); }
std::string AuditJson(const std::vector<AuditEntry>& entries) { return Whole(AuditFormat::kJson, entries); }
std::string AuditCsv(const std::vector<AuditEntry>& entries) { return Whole(AuditFormat::kCsv, entries); }

bool AuditExport::Next(Storage& storage, std::string& out, bool& last) {
  const auto page = storage.AuditAfter(lastId_, kPageEntries);
  if (!page) return false;
  if (!begun_) out += AuditExportOpening(format_);
  begun_ = true;
  for (const AuditEntry& entry : *page) {
    out += AuditRow(format_, entry, !any_);
    any_ = true;
    lastId_ = entry.id;
  }
  last = page->size() < kPageEntries;
  if (last) out += AuditTail(format_, any_);
  return true;
}

}  // namespace jov_server
