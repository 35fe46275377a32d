// The update check (POST /script/update.php): the device logs in and is sent the
// update list, and a session for its downloads; or, when its client is
// older than the one published, the newer client's address instead.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleUpdateCheck(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
