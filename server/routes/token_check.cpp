/*
 * Turns the Authorization header into a TokenCheck: the throttle is asked first, then the token is
 * looked up by its hash, then the result is reported back to the throttle. A throttle or lookup
 * that cannot answer gives a 503 refusal, never a token.
 */
#include "server/routes/token_check.h"

#include "server/auth/api_tokens.h"
#include "server/auth/token_throttle.h"
#include "server/routes/route_support.h"

namespace jov_server {

HttpReply NeedToken(const std::string& what, const std::string& note) {
  HttpReply reply = TextReply(401, what + " needs an API token (Authorization: Bearer TOKEN)", note);
  reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"jov-update-server\"");
  return reply;
}

TokenCheck CheckBearerToken(ServerContext& context, const HttpRequest& request, const std::string& what) {
  TokenCheck check;
  const std::string token = BearerToken(request.Header("Authorization"));
  // With no Bearer token, neither token nor refusal is set, so callers must look at presented
  // before they expect one of them.
  if (token.empty()) return check;
  check.presented = true;
  const std::string address = ThrottledAddress(request.peer);
  const std::string note = what + ":";
  TokenThrottle throttle(*context.storage);
  switch (throttle.Check(token, address)) {
    case LoginGate::kOpen: break;
    case LoginGate::kLocked:
      context.metrics.LoginRefused(LoginKind::kToken, Refusal::kThrottled);
      check.refusal = NeedToken(what, what + " refused: throttled");
      return check;
    case LoginGate::kUnavailable:
      check.refusal = Unavailable(note);
      return check;
  }
  // A text of another form is never looked up, but counts as a guess.
  std::optional<std::optional<ApiToken>> found = std::optional<ApiToken>();
  // An empty outer optional means the lookup failed; an empty inner one means no such token. It
  // starts as the second, so a malformed text goes straight to Failed without a query.
  if (LooksLikeApiToken(token)) found = context.storage->TokenByHash(ApiTokenHash(token));
  if (!found) {
    check.refusal = Unavailable(note);
    return check;
  }
  if (!*found) {
    if (!throttle.Failed(token, address)) {
      check.refusal = Unavailable(note);
      return check;
    }
    context.metrics.LoginRefused(LoginKind::kToken, Refusal::kWrong);
    check.refusal = NeedToken(what, what + " refused: unknown or revoked token");
    return check;
  }
  // Even a known token is withheld when its success cannot be recorded.
  if (!throttle.Succeeded(token, address)) {
    check.refusal = Unavailable(note);
    return check;
  }
  check.token = std::move(**found);
  return check;
}

}  // namespace jov_server
