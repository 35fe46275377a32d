/*
 * Serves the fleet's page in two steps. StatusRefusedBeforeHash turns away what needs no password
 * hash, and its nullopt lets the request go on to HandleStatusPage, which verifies the password,
 * reports the result to the throttle and only then reads the devices, check-ins and releases it
 * renders. Each step parses the Authorization header for itself; what links them is the throttle's
 * count under the operator's name and the peer address. A read that fails ends in Unavailable, not
 * in a partial page.
 */
#include "server/routes/status.h"

#include <sodium.h>

#include <string>

#include "server/auth/accounts.h"
#include "server/common/clock.h"
#include "server/fleet/release_section.h"
#include "server/fleet/signing_section.h"
#include "server/fleet/status_page.h"
#include "server/routes/console_reads.h"
#include "server/routes/route_support.h"

namespace jov_server {

namespace {

// The page shows the latest rollouts only; the command line has them all.
constexpr std::size_t kRolloutsShown = 10;

// Missing, wrong and throttled credentials all get this same 401; only the note tells them apart.
HttpReply AskForPassword(const std::string& note) {
  HttpReply reply = TextReply(401, "the status page needs an operator's name and password", note);
  reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"jov-update-server status\", charset=\"UTF-8\"");
  return reply;
}

// "user:password" of a Basic Authorization header; false when there is none.
bool BasicCredentials(const std::string& header, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::string encoded = header.substr(kScheme.size());
  // Base64 turns four characters into three bytes, so a buffer as long as the text always has
  // room, and the resize below trims it: "YTpi" gives the 3 bytes "a:b". With a null end pointer,
  // sodium fails unless the whole text is valid.
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  decoded.resize(length);
  // The first colon ends the name, so a password may hold colons but a name may not: "a:b:c" is
  // user "a" with password "b:c".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  sodium_memzero(decoded.data(), decoded.size());
  return true;
}

}  // namespace

std::optional<HttpReply> StatusRefusedBeforeHash(ServerContext& context, const HttpRequest& request) {
  const std::optional<std::vector<OperatorRecord>> operators = context.storage->Operators();
  if (!operators) return Unavailable("status page:");
  if (operators->empty()) {
    return TextReply(403, "the status page is off: add an operator with operator add (or set-admin-password)",
                     "status page off");
  }
  std::string user;
  std::string password;
  if (!BasicCredentials(request.Header("Authorization"), user, password)) return AskForPassword("status page: asked");
  // Only the name is needed here, for the throttle key; HandleStatusPage decodes the password
  // again.
  sodium_memzero(password.data(), password.size());
  // The name key and address must be built exactly as for Failed and Succeeded in
  // HandleStatusPage, or the failures counted there would never lock this gate.
  switch (context.throttle.Check(OperatorThrottleKey(user), ThrottledAddress(request.peer))) {
    case LoginGate::kOpen: return std::nullopt;
    case LoginGate::kLocked:
      context.metrics.LoginRefused(LoginKind::kStatusPage, Refusal::kThrottled);
      return AskForPassword("status page refused: throttled");
    case LoginGate::kUnavailable: return Unavailable("status page:");
  }
  return std::nullopt;
}

HttpReply HandleStatusPage(ServerContext& context, const HttpRequest& request) {
  std::string user;
  std::string password;
  // Viewers and operators alike may see the page.
  const LoginCheck check = BasicCredentials(request.Header("Authorization"), user, password)
                               ? context.accounts.VerifyOperator(user, password)
                               : LoginCheck::kRefused;
  // The name is kept because both throttle calls below build their key from it; it is empty when
  // the header did not parse.
  sodium_memzero(password.data(), password.size());
  if (check == LoginCheck::kUnavailable) return Unavailable("status page:");
  if (check != LoginCheck::kGood) {
    // If the count cannot be written, the answer is the same 503 as when Succeeded fails below, so
    // it does not tell whether the password was right.
    if (!context.throttle.Failed(OperatorThrottleKey(user), ThrottledAddress(request.peer))) return Unavailable("status page:");
    context.metrics.LoginRefused(LoginKind::kStatusPage, Refusal::kWrong);
    return AskForPassword("status page refused: wrong name or password");
  }
  if (!context.throttle.Succeeded(OperatorThrottleKey(user), ThrottledAddress(request.peer))) return Unavailable("status page:");

  // One clock reading serves the plot window, the page and the signing section, so their times
  // agree.
  const std::int64_t now = UnixSeconds();
  const std::optional<std::vector<DeviceRecord>> devices = context.storage->Devices();
  if (!devices) return Unavailable("status page:");
  const PlotWindow window = PlotWindowOf(*devices, now);
  // The buckets are counted in the width the window chose, and the same width goes to
  // RenderStatusPage; the two must match for the plot to be true.
  const std::optional<std::vector<CheckInBucket>> checkIns = context.storage->CheckIns(window.since, window.bucketSeconds);
  if (!checkIns) return Unavailable("status page:");

  // The releases, groups and the latest rollouts with their waves.
  const std::optional<ReleasesView> releases = ReadReleases(context, kRolloutsShown);
  if (!releases) return Unavailable("status page:");

  HttpReply reply = TextReply(200, RenderStatusPage(*devices, *checkIns, window.bucketSeconds, now,
                                                    RenderReleaseSection(*releases),
                                                    RenderSigningSection(releases->signing, releases->releases, now)),
                              "status page: " + std::to_string(devices->size()) + " devices");
  reply.contentType = "text/html; charset=utf-8";
  // The browser loads nothing but inline styles, so a script, image or outside stylesheet added to
  // the page would be blocked until this policy names it.
  reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  return reply;
}

}  // namespace jov_server
