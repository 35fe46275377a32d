// The fleet's status page (GET /status), for the maker: behind HTTP Basic
// authentication as "admin" with the password set by set-admin-password
// (held in the database, so every instance knows it); without one set, the
// page is off. Wrong passwords are throttled as device logins are.
#pragma once

#include <optional>

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

// A refusal that needs no hash: the page is off, no credentials were
// sent, or the address is being throttled.
std::optional<HttpReply> StatusRefusedBeforeHash(ServerContext& context, const HttpRequest& request);

// Checks the admin password (off the network threads) and renders.
HttpReply HandleStatusPage(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
