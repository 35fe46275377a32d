// The audit log as the maker reads it: a text table (`audit list`), JSON
// (`audit list --json`, `audit export --format json`) and CSV with a
// header (`audit export --format csv`) for spreadsheets and archives.
#pragma once

#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

std::string AuditTable(const std::vector<AuditEntry>& entries);
std::string AuditJson(const std::vector<AuditEntry>& entries);
std::string AuditCsv(const std::vector<AuditEntry>& entries);

}  // namespace jov_server
