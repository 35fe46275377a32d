// The audit log as the maker reads it: a text table (`audit list`), JSON
// (`audit list --json`, `audit export --format json`) and CSV with a
// header (`audit export --format csv`) for spreadsheets and archives.
// Each is made entry by entry, so that an export of any length is written
// a page at a time (AuditExport).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

enum class AuditFormat { kTable, kJson, kCsv };

std::string AuditTable(const std::vector<AuditEntry>& entries);
std::string AuditJson(const std::vector<AuditEntry>& entries);
std::string AuditCsv(const std::vector<AuditEntry>& entries);

// The pieces the three are made of: what comes before the first entry,
// one entry (`first`: it is the first one), and what ends the whole after
// `any` entries.
std::string AuditExportOpening(AuditFormat format);
std::string AuditRow(AuditFormat format, const AuditEntry& entry, bool first);
std::string AuditTail(AuditFormat format, bool any);

// The whole log in one of the formats, read a page of entries at a time
// by id after the last one written, so that its memory is one page's
// whatever the log's length. Entries appended meanwhile are in it when
// they come after the page being read.
class AuditExport {
 public:
  static constexpr std::size_t kPageEntries = 500;

  explicit AuditExport(AuditFormat format) : format_(format) {}

  // Appends the next part of the export to `out`: the head with the first
  // page, then a page at a time, the tail with the last. False when the
  // database failed (`out` is then left as it was).
  bool Next(Storage& storage, std::string& out, bool& last);

 private:
  AuditFormat format_;
  std::int64_t lastId_ = 0;
  bool begun_ = false;
  bool any_ = false;
};

}  // namespace jov_server
