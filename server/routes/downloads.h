// The downloads: a file of the update list by its index in the session's
// list (POST /script/get.php, and f=-1 for the update's end), and the newer
// client and the manual under the addresses handed out (GET /files/...).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

// One entry of the session's list, or the end of the update.
HttpReply HandleGetFile(ServerContext& context, const HttpRequest& request);

// GET of the newer client or of the manual under the address handed out
// below `prefix`; `configured` is the file published there, if any, sent
// by the proxy's internal location `accelLocation` when there is a proxy.
HttpReply HandleFileDownload(const ServerContext& context, const std::optional<std::filesystem::path>& configured,
                             std::string_view prefix, const char* accelLocation, const char* contentType,
                             const HttpRequest& request);

}  // namespace jov_server
