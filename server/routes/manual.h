// The manual query (POST /script/manual.php): the device logs in and is sent
// the manual's address.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleManualQuery(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
