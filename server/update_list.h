// The update list reply: 'L', one unused byte, the entry count as a
// big-endian 16-bit number, then one 284-byte entry per file.
#pragma once

#include <string>
#include <vector>

#include "server/catalog.h"

namespace jov_server {

inline constexpr std::size_t kListHeaderBytes = 4;
inline constexpr std::size_t kListEntryBytes = 284;
inline constexpr std::size_t kEntryPathField = 248;

// Encodes 1 to kMaxListEntries entries whose paths fit their field; the
// catalog guarantees both.
std::string EncodeUpdateList(const std::vector<CatalogEntry>& entries);

}  // namespace jov_server
