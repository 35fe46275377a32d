// The fleet's read-only status page (GET /status): every device record as
// a table and the update checks over time as a plot. It is the maker's,
// behind HTTP Basic authentication as "admin" with the password set by
// `set-admin-password` (held in the database, so every instance knows
// it); without one set, the page is off. Wrong passwords are throttled as
// device logins are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/http_message.h"
#include "server/storage/storage.h"
#include "server/update_server.h"

namespace jov_server {

// A refusal that needs no hash: the page is off, no credentials were
// sent, or the address is being throttled.
std::optional<HttpReply> StatusRefusedBeforeHash(ServerContext& context, const HttpRequest& request);

// Checks the admin password (off the network threads) and renders.
HttpReply HandleStatusPage(ServerContext& context, const HttpRequest& request);

std::string RenderStatusPage(const std::vector<DeviceRecord>& devices, const std::vector<CheckInBucket>& checkIns,
                             std::int64_t bucketSeconds, std::int64_t now);

}  // namespace jov_server
