// The health check (GET /health), for the proxy: whether this instance
// reaches its database.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleHealth(ServerContext& context);

}  // namespace jov_server
