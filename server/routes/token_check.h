// The programs' tokens (Authorization: Bearer TOKEN) as /metrics and the
// API take them: looked up by digest, wrong ones counted by the login
// throttle per client address.
#pragma once

#include <optional>
#include <string>

#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

struct TokenCheck {
  bool presented = false;  // the request had a Bearer token
  // The token when it is known and not revoked; else `refusal` says why
  // (a 401, or a 503 when the database cannot be asked).
  std::optional<ApiToken> token;
  std::optional<HttpReply> refusal;
};

// `what` names the resource in the refusal ("/metrics", "the API").
TokenCheck CheckBearerToken(ServerContext& context, const HttpRequest& request, const std::string& what);

// A 401 asking for a token.
HttpReply NeedToken(const std::string& what, const std::string& note);

}  // namespace jov_server
