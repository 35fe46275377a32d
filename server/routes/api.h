// The API for programs under /api/v1: the console's views as JSON and its
// actions, for a named token (Authorization: Bearer TOKEN). A viewer's
// token reads; an operator's also acts. Actions are posted as form fields.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

inline constexpr const char* kPathApi = "/api/v1/";

HttpReply HandleApi(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
