// /script/signed.php: what a signing tool checks a release against before
// it changes a card, for the release the update check's session was sent.
#pragma once

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

HttpReply HandleSignedRelease(ServerContext& context, const HttpRequest& request);

}  // namespace jov_server
