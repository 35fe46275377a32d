// The answer to a log request (a folder announced, a log uploaded) that
// the log store refused.
#pragma once

#include <string>

#include "server/http/http_message.h"
#include "server/logs/log_store.h"
#include "server/routes/route_context.h"

namespace jov_server {

// `error`'s status and words after `what` ("log refused"). When the logs
// folder could not take the request (full: 507, else 503) it carries
// Retry-After, the device keeps its log, and the refusal is noted for
// /health and /metrics. A server failure's details, paths included, go to
// the server's log only.
HttpReply LogRefusal(ServerContext& context, const LogError& error, const std::string& what, const std::string& note);

}  // namespace jov_server
