// The log folder announcement (POST /script/logsetdir.php): the folder below
// the device's log folder where its next uploads go, or, when refused,
// that they are refused too.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleLogSetDir(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
