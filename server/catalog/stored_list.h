// An update list as the database keeps it for the sessions that were sent
// it, so that any instance can serve their downloads: every entry with the
// file's place relative to the catalog (instances may mount the catalog
// at different paths), its size and modification time, and what the list
// said of it. The key names the contents, so sessions sent the same list
// share one row.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog.h"

namespace jov_server {

std::string EncodeStoredList(const std::vector<CatalogEntry>& entries, const std::filesystem::path& catalogRoot);

// None when the bytes are not a list this encoder made.
std::optional<std::vector<CatalogEntry>> DecodeStoredList(std::string_view encoded,
                                                          const std::filesystem::path& catalogRoot);

// 64 hex digits of the SHA-256 of the encoded list.
std::string StoredListKey(std::string_view encoded);

}  // namespace jov_server
