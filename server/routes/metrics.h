// GET /metrics: the instance's counters and the fleet's figures in the
// Prometheus text format (0.0.4), for an API token of either role or a
// client address given by --metrics-from.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleMetrics(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
