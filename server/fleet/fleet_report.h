// The fleet as the maker reads it: the device records of the database as
// a text table (`devices`), as JSON (`devices --json`) and as the rows of
// the status page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

// "2026-12-16 09:30:00Z", or "-" for 0 (never).
std::string UtcTime(std::int64_t unixSeconds);

std::string FleetTable(const std::vector<DeviceRecord>& devices);
std::string FleetJson(const std::vector<DeviceRecord>& devices);
// One device record as a JSON object.
std::string DeviceJson(const DeviceRecord& device);

// `text` with every character JSON needs escaped (and every control
// character as \u00XX), without the quotes; a byte that is not part of a
// UTF-8 character becomes U+FFFD, so the JSON stays valid whatever the text.
std::string JsonEscaped(std::string_view text);

}  // namespace jov_server
