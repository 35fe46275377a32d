// The update list reply, laid out in protocol/list_record.h.
#pragma once

#include <string>
#include <vector>

#include "server/catalog/catalog.h"

namespace jov_server {

// Encodes 1 to kMaxListEntries entries whose paths fit their field; the
// catalog guarantees both.
std::string EncodeUpdateList(const std::vector<CatalogEntry>& entries);

}  // namespace jov_server
