/*
 * Answers programs that carry a token. HandleApi takes the resource name from the path, has
 * CheckBearerToken settle who is asking, then sends a POST to Act and other methods to Read. Read
 * caps the query's numbers, fetches a view and turns it into JSON, or answers Unavailable when the
 * fetch gives nothing. Act passes the posted fields to the action functions under the token's
 * name. The note made in HandleApi goes along for the log, with the outcome added by actions and
 * some refusals.
 */
#include "server/routes/api.h"

#include "server/console/api_json.h"
#include "server/fleet/audit_report.h"
#include "server/routes/console_reads.h"
#include "server/routes/route_support.h"
#include "server/routes/token_check.h"

namespace jov_server {

namespace {

constexpr std::uint64_t kMaxDevicesPerAnswer = 1000;
constexpr std::size_t kRolloutsShown = 20;

HttpReply Json(int status, std::string body, std::string note) {
  HttpReply reply = TextReply(status, std::move(body), std::move(note));
  reply.contentType = "application/json";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

// The body is built with kBadRequest whatever `status` is, so the HTTP status is what tells a 403
// from a 404.
HttpReply JsonError(int status, const std::string& message, const std::string& note) {
  return Json(status, ActionJson({ActionStatus::kBadRequest, message}), note);
}

// A text ParseInt refuses or a negative number gives `fallback`; a large one is capped. With
// fallback 100 and most 1000, "-1" gives 100 and "5000" gives 1000.
std::uint64_t NumberParam(const HttpRequest& request, const char* name, std::uint64_t fallback, std::uint64_t most) {
  long value = 0;
  if (!ParseInt(request.Param(name), value) || value < 0) return fallback;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(value), most);
}

HttpReply Read(ServerContext& context, const std::string& what, const HttpRequest& request, const std::string& note) {
  if (what == "fleet") {
    const auto hours = static_cast<std::int64_t>(NumberParam(request, "hours", 24, 24 * 7));
    // hours=0 gets through NumberParam as 0, so it is raised to 1 here.
    const auto view = ReadOverview(context, std::max<std::int64_t>(1, hours));
    if (!view) return Unavailable(note);
    return Json(200, FleetJsonOf(*view), note);
  }
  if (what == "devices") {
    const std::uint64_t offset = NumberParam(request, "offset", 0, UINT32_MAX);
    const std::uint64_t limit = std::max<std::uint64_t>(1, NumberParam(request, "limit", 100, kMaxDevicesPerAnswer));
    const auto page = context.storage->FindDevices(request.Param("q").substr(0, 64), offset, limit);
    if (!page) return Unavailable(note);
    return Json(200, DevicePageJson(offset, *page), note);
  }
  if (what == "device") {
    bool unavailable = false;
    const auto view = ReadDevice(context, request.Param("serial"), unavailable);
    // An outage must be told apart from an unknown serial: the first may be tried again, the
    // second is a 404.
    if (unavailable) return Unavailable(note);
    if (!view) return JsonError(404, "no such device", note + ": none");
    return Json(200, DeviceJsonOf(*view), note);
  }
  if (what == "log") return LogFileReply(context, request.Param("serial"), request.Param("path"), note);
  if (what == "logs") return LogArchiveReply(context, request.Param("serial"), request, note);
  if (what == "releases") {
    const auto view = ReadReleases(context, kRolloutsShown);
    if (!view) return Unavailable(note);
    return Json(200, ReleasesJson(*view), note);
  }
  if (what == "audit") {
    const auto entries = context.storage->AuditPage(static_cast<std::int64_t>(NumberParam(request, "before", 0, INT64_MAX)),
                                                    NumberParam(request, "limit", 100, 1000));
    if (!entries) return Unavailable(note);
    return Json(200, AuditJson(*entries), note);
  }
  return JsonError(404, "no such resource", note + ": none");
}

// Expects a token already known to be an operator's; it does not look at the role itself.
HttpReply Act(ServerContext& context, const ApiToken& token, const std::string& what, const HttpRequest& request,
              const std::string& note) {
  const Actor actor{"token", token.name};
  ActionResult result;
  if (what == "rollout") {
    result = ChangeRolloutState(*context.storage, actor, request.Param("id"), request.Param("action"));
  } else if (what == "pin") {
    result = PinToRelease(*context.storage, actor, request.Param("serial"), request.Param("release"));
  } else if (what == "tags") {
    TagList set;
    std::vector<std::string> remove;
    std::string error;
    if (!ParseTagChange(request.Param("set"), request.Param("remove"), set, remove, error)) {
      return JsonError(400, error, note);
    }
    result = ChangeTags(*context.storage, actor, request.Param("serial"), set, remove);
  } else {
    return JsonError(404, "no such action", note + ": none");
  }
  return Json(HttpStatusOf(result.status), ActionJson(result), note + ": " + result.message);
}

}  // namespace

HttpReply HandleApi(ServerContext& context, const HttpRequest& request) {
  // The path must begin with kPathApi: "/api/v1/devices" leaves "devices", while a path shorter
  // than the prefix would make substr throw.
  const std::string what = request.path.substr(std::string_view(kPathApi).size());
  const TokenCheck check = CheckBearerToken(context, request, "the API");
  if (check.refusal) return *check.refusal;
  if (!check.token) return NeedToken("the API", "api refused: no token");
  const std::string note = "api " + what + ": token " + check.token->name;
  if (request.method != "POST") return Read(context, what, request, note);
  // Any role other than exactly "operator" is held to reading.
  if (check.token->role != "operator") return JsonError(403, "a viewer's token cannot change anything", note + ": viewer");
  return Act(context, *check.token, what, request, note);
}

}  // namespace jov_server
