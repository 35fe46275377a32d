/*
 * Maps a request's path to a route and everything that follows from it: allowed methods, body
 * limit, whether a password is checked, and the handler. TraitsOf gives those facts without
 * running a handler, RefusedBeforeHash turns away hopeless logins before the costly password
 * check, and Handle runs the route. Log uploads take another way, through ReceiveForm and the
 * LogUpload it makes. All of them go through RouteOf, so a path means the same at each stage.
 */
#include "server/routes/router.h"

#include "protocol/requests.h"
#include "server/common/request_log.h"
#include "server/routes/api.h"
#include "server/routes/console.h"
#include "server/routes/downloads.h"
#include "server/routes/health.h"
#include "server/routes/log_folder.h"
#include "server/routes/log_upload.h"
#include "server/routes/manual.h"
#include "server/routes/metrics.h"
#include "server/routes/route_support.h"
#include "server/routes/signed_release.h"
#include "server/routes/status.h"
#include "server/routes/update_check.h"

namespace jov_server {

// Exact paths are tried first, then prefixes, and the first match wins. The comparison is byte for
// byte, so a trailing slash or other letter case makes a different path.
Route RouteOf(std::string_view path) {
  if (path == kPathUpdateCheck) return Route::kUpdateCheck;
  if (path == kPathGetFile) return Route::kGetFile;
  if (path == kPathLogSetDir) return Route::kLogSetDir;
  if (path == kPathLogUpload) return Route::kLogUpload;
  if (path == kPathManual) return Route::kManual;
  if (path == kPathSignedRelease) return Route::kSignedRelease;
  if (path == kPathStatus) return Route::kStatus;
  if (path == kPathHealth) return Route::kHealth;
  if (path == kPathMetrics) return Route::kMetrics;
  // True for exactly one non-empty segment after the prefix: with the prefix /a/, /a/x fits, but
  // /a/ and /a/x/y do not. A file route therefore cannot name a subfolder.
  const auto below = [&](std::string_view prefix) {
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path.find('/', prefix.size()) == std::string_view::npos;
  };
  // The prefix is 9 bytes long, and the path must be longer: /console/x matches here, a bare
  // /console/ does not.
  if (path == kPathConsole || (path.size() > 9 && path.substr(0, 9) == "/console/")) return Route::kConsole;
  if (path.size() > std::string_view(kPathApi).size() && path.substr(0, std::string_view(kPathApi).size()) == kPathApi) {
    return Route::kApi;
  }
  if (below(kPathClientFiles)) return Route::kClientFile;
  if (below(kPathManualFiles)) return Route::kManualFile;
  return Route::kNone;
}

// TraitsOf reports a route as its number, not its name; wherever that number picks an entry here,
// this order has to be the enum's.
std::vector<std::string> RouteNames() {
  return {"update_check", "get_file", "log_folder", "log_upload", "manual", "client_file",
          "manual_file",  "status",   "health",     "metrics",    "console", "api", "signed_release", "other"};
}

// POST is the rule for routes not named here, Route::kNone included, so a GET to an unknown path
// has both methodFits and exists false.
bool MethodFits(Route route, std::string_view method) {
  if (route == Route::kConsole || route == Route::kApi) return method == "GET" || method == "HEAD" || method == "POST";
  if (route == Route::kClientFile || route == Route::kManualFile || route == Route::kStatus ||
      route == Route::kHealth || route == Route::kMetrics) {
    return method == "GET" || method == "HEAD";
  }
  return method == "POST";
}

std::uint64_t BodyLimitOf(Route route, const ServerSettings& settings) {
  switch (route) {
    case Route::kLogUpload:
      // The log alone may take maxUpload, so the form's boundaries, headers and other parts get
      // room on top. LogUpload holds the log itself to maxUpload.
      return settings.maxUpload + kMaxFormBody;
    case Route::kClientFile:
    case Route::kManualFile:
    case Route::kStatus:
    case Route::kHealth:
    case Route::kMetrics:
    case Route::kNone:
      return 0;
    default:
      // A new route lands here and may carry a form; one that takes no body has to join the zeros
      // above.
      return kMaxFormBody;
  }
}

// The routes where a password comes with the request itself. The console is missing because only
// its login does so, which TraitsOf adds.
bool ChecksPassword(Route route) {
  return route == Route::kUpdateCheck || route == Route::kManual || route == Route::kStatus;
}

RouteTraits Router::TraitsOf(const HttpRequest& request) const {
  const Route route = RouteOf(request.path);
  RouteTraits traits;
  traits.exists = route != Route::kNone;
  traits.methodFits = MethodFits(route, request.method);
  traits.bodyLimit = BodyLimitOf(route, context_.settings);
  // Other console requests, and a GET of the login page, do not count as password checks.
  traits.checksPassword = ChecksPassword(route) ||
                          (route == Route::kConsole && request.method == "POST" && request.path == kPathConsoleLogin);
  traits.streamsForm = route == Route::kLogUpload;
  // The client and the manual are plain files; the health answer is kept
  // up to date by the storage watch.
  traits.usesDatabase = route != Route::kClientFile && route != Route::kManualFile && route != Route::kHealth;
  traits.metricsRoute = static_cast<std::size_t>(route);
  return traits;
}

// Returns a reply when the login is settled without looking at the password, or none when the
// check should go ahead. Status and console have their own rules; what remains is a device login,
// identified by its serial.
std::optional<HttpReply> Router::RefusedBeforeHash(const HttpRequest& request) {
  if (RouteOf(request.path) == Route::kStatus) return StatusRefusedBeforeHash(context_, request);
  if (RouteOf(request.path) == Route::kConsole) return ConsoleLoginRefusedBeforeHash(context_, request);
  const std::string serial = request.Param("serial");
  // A serial that cannot be an account tells nothing by a quick answer.
  const bool check = RouteOf(request.path) == Route::kUpdateCheck;
  // No throttle entry is made for such a serial, only the metrics count it.
  if (!IsValidSerial(serial)) {
    context_.metrics.LoginRefused(LoginKind::kDevice, Refusal::kWrong);
    if (check) context_.metrics.Check(CheckResult::kRefused);
    return TextReply(200, kLoginRefused, SerialForLog(serial) + " login refused");
  }
  // A locked serial gets the same status and body as a wrong password, so only the log and the
  // metrics tell the two apart. If the throttle cannot be asked, the answer is a 503 and not an
  // open gate.
  switch (context_.throttle.Check(serial, ThrottledAddress(request.peer))) {
    case LoginGate::kOpen: break;
    case LoginGate::kLocked:
      context_.metrics.LoginRefused(LoginKind::kDevice, Refusal::kThrottled);
      if (check) context_.metrics.Check(CheckResult::kThrottled);
      return TextReply(200, kLoginRefused, SerialForLog(serial) + " login refused: throttled");
    case LoginGate::kUnavailable:
      if (check) context_.metrics.Check(CheckResult::kUnavailable);
      return Unavailable(SerialForLog(serial));
  }
  return std::nullopt;
}

// Does not look at the path: it relies on being called only where TraitsOf set streamsForm, which
// is the log upload alone.
std::unique_ptr<FormReceiver> Router::ReceiveForm(const HttpRequest& request) {
  return std::make_unique<LogUpload>(context_, request);
}

HttpReply Router::Handle(const HttpRequest& request) {
  switch (RouteOf(request.path)) {
    case Route::kUpdateCheck:
      return HandleUpdateCheck(context_, request);
    case Route::kGetFile:
      return HandleGetFile(context_, request);
    case Route::kLogSetDir:
      return HandleLogSetDir(context_, request);
    case Route::kManual:
      return HandleManualQuery(context_, request);
    case Route::kClientFile:
      return HandleFileDownload(context_, context_.settings.client, kPathClientFiles, kAccelClient,
                                "application/octet-stream", request);
    case Route::kManualFile:
      return HandleFileDownload(context_, context_.settings.manual, kPathManualFiles, kAccelManual, "application/pdf",
                                request);
    case Route::kStatus:
      return HandleStatusPage(context_, request);
    case Route::kHealth:
      return HandleHealth(context_);
    case Route::kMetrics:
      return HandleMetrics(context_, request);
    case Route::kConsole:
      return HandleConsole(context_, request);
    case Route::kApi:
      return HandleApi(context_, request);
    case Route::kSignedRelease:
      return HandleSignedRelease(context_, request);
    // An upload is answered by LogUpload::Finish, not here, so one that reached this switch would
    // get the same 404 as an unknown path.
    case Route::kLogUpload:
    case Route::kNone:
      break;
  }
  return TextReply(404, "not found");
}

}  // namespace jov_server
