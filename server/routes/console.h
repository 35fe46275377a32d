// The operator's console under /console: sign-in with a signed session
// cookie, the fleet's pages, and the operators' actions as forms with
// CSRF tokens. Viewers see every page but no button, and a form they post
// anyway is refused.
#pragma once

#include <optional>

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

inline constexpr const char* kPathConsole = "/console";
inline constexpr const char* kPathConsoleLogin = "/console/login";

// The sign-in's checks that cost no password hash: its CSRF token and the
// login throttle.
std::optional<HttpReply> ConsoleLoginRefusedBeforeHash(ServerContext& context, const HttpRequest& request);

HttpReply HandleConsole(ServerContext& context, const HttpRequest& request);

// The key that signs the console's cookies and forms: made once for the
// whole service and kept in its database; none while it cannot be read.
std::shared_ptr<const ConsoleKeys> ConsoleKeysOf(ServerContext& context);

}  // namespace jov_server
