/*
 * Serves the fleet page in two steps. StatusRefusedBeforeHash gives the refusals that need no
 * password hashing, and returns nothing when the password has to be checked; HandleStatusPage then
 * checks it, reads the records and renders them. The second step records failures and successes
 * with the throttle but does not ask whether the address is allowed, so the first must run before
 * it. The handler and Plot each work out where the plot starts, from the same time and bar width,
 * and the two results must agree.
 */
#include "server/status_page.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>

#include "server/accounts.h"
#include "server/fleet_report.h"
#include "server/login_throttle.h"
#include "server/request_log.h"

namespace jov_server {

namespace {

// Failed admin logins are counted under this name, which no serial can
// have, with the serials' policy.
constexpr const char* kAdminThrottleKey = "(status page)";
constexpr const char* kAdminUser = "admin";
// The number of bars. The handler derives the bar width from it and Plot the drawing, so both
// follow a change here.
constexpr std::int64_t kPlotBuckets = 60;
constexpr std::int64_t kPlotSpanMax = 7 * 24 * 3600;

// The WWW-Authenticate header is what makes a browser ask for the password. Missing, wrong and
// throttled credentials get the same status and text; only the note tells them apart.
HttpReply AskForPassword(const std::string& note) {
  HttpReply reply = TextReply(401, "the status page needs the admin password", note);
  reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"jov-update-server status\", charset=\"UTF-8\"");
  return reply;
}

// "user:password" of a Basic Authorization header; false when there is none.
bool BasicCredentials(const std::string& header, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::string encoded = header.substr(kScheme.size());
  // Base64 text is longer than what it encodes, so a buffer of the same size is enough: the 12
  // characters "YWRtaW46eA==" decode to the 7 bytes of "admin:x".
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  // With no end pointer passed, libsodium reports failure unless the whole text was decoded, so
  // trailing junk is refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  decoded.resize(length);
  // Splits at the first colon, so a password may contain colons: "admin:a:b" gives the password
  // "a:b".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  // Both parts have been copied out; sodium_memzero is used because a plain fill of a dying buffer
  // may be optimized away.
  sodium_memzero(decoded.data(), decoded.size());
  return true;
}

// Escapes what is special in element text and in quoted attributes. Ampersands in the input are
// escaped as well, so text must pass through here only once.
std::string Html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes its text, so callers pass it raw.
std::string Cell(const std::string& text) { return "<td>" + Html(text) + "</td>"; }

std::string Plot(const std::vector<CheckInBucket>& checkIns, std::int64_t bucketSeconds, std::int64_t now) {
  constexpr int kWidth = 720;
  constexpr int kHeight = 180;
  constexpr int kLeft = 40;
  constexpr int kBottom = 24;
  // The start of the leftmost bar, rounded down to a multiple of the bar width. With 60-second
  // bars and now at 10000 it is 6420; now falls in the bar starting at 9960, which is number 59,
  // the last of the 60.
  const std::int64_t first = (now - bucketSeconds * (kPlotBuckets - 1)) / bucketSeconds * bucketSeconds;
  // Starts at one, so that a plot without checks does not divide by zero.
  std::uint64_t most = 1;
  for (const CheckInBucket& bucket : checkIns) most = std::max(most, bucket.checks);
  const double barWidth = static_cast<double>(kWidth - kLeft) / kPlotBuckets;
  std::string svg = "<svg id=\"check-ins\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\" aria-label=\"update checks over time\">";
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kHeight - kBottom) + "\" x2=\"" +
         std::to_string(kWidth) + "\" y2=\"" + std::to_string(kHeight - kBottom) + "\" stroke=\"#555\"/>";
  svg += "<text x=\"2\" y=\"12\" font-size=\"11\">" + std::to_string(most) + "</text>";
  svg += "<text x=\"2\" y=\"" + std::to_string(kHeight - kBottom) + "\" font-size=\"11\">0</text>";
  for (const CheckInBucket& bucket : checkIns) {
    if (bucket.start < first || bucket.checks == 0) continue;
    const double x = kLeft + static_cast<double>((bucket.start - first) / bucketSeconds) * barWidth;
    // The 16 units kept free at the top leave room for the label of the highest count: the tallest
    // bar is 180 - 24 - 16 = 140 high.
    const double height = static_cast<double>(bucket.checks) / static_cast<double>(most) * (kHeight - kBottom - 16);
    char bar[256];
    // SVG counts y downward, so a bar's top is the axis less its height. Taking one unit off the
    // width of about 11.3 leaves a gap between neighbours.
    std::snprintf(bar, sizeof bar,
                  "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#2a6fb0\">"
                  "<title>%llu</title></rect>",
                  x, kHeight - kBottom - height, std::max(1.0, barWidth - 1), height,
                  static_cast<unsigned long long>(bucket.checks));
    svg += bar;
  }
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight - 6) + "\" font-size=\"11\">" +
         Html(UtcTime(first)) + "</text>";
  svg += "<text x=\"" + std::to_string(kWidth) + "\" y=\"" + std::to_string(kHeight - 6) +
         "\" font-size=\"11\" text-anchor=\"end\">" + Html(UtcTime(now)) + "</text></svg>";
  return svg;
}

}  // namespace

// Works from its arguments alone, without clock or database, so the same input gives the same
// page. The bar width must be at least a second, as Plot divides by it.
std::string RenderStatusPage(const std::vector<DeviceRecord>& devices, const std::vector<CheckInBucket>& checkIns,
                             std::int64_t bucketSeconds, std::int64_t now) {
  std::size_t ended = 0;
  for (const DeviceRecord& d : devices) ended += d.updateEnded ? 1 : 0;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>jov-update-server: fleet</title>"
      "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
      "th,td{border:1px solid #bbb;padding:3px 8px;text-align:right;white-space:nowrap}td:first-child,th:first-child{text-align:left}"
      "th{background:#eee}.no{color:#b00}</style></head><body>\n<h1>Fleet</h1>\n";
  page += "<p id=\"summary\">" + std::to_string(devices.size()) + " devices, " + std::to_string(ended) +
          " with their last update ended; as of " + Html(UtcTime(now)) + "</p>\n";
  page += "<h2>Update checks (one bar per " + std::to_string(bucketSeconds / 60) + " min)</h2>\n" +
          Plot(checkIns, bucketSeconds, now) + "\n";
  page +=
      "<h2>Devices</h2>\n<table id=\"fleet\"><thead><tr><th>Serial</th><th>First check</th><th>Last check</th>"
      "<th>Client</th><th>List files</th><th>List bytes</th><th>Files sent</th><th>Bytes sent</th>"
      "<th>Update ended</th><th>Logs</th><th>Log bytes</th><th>Last log</th></tr></thead><tbody>\n";
  for (const DeviceRecord& d : devices) {
    // The columns must keep the order of the header row above. The "no" cell is written out
    // because Cell cannot add a class; its text is fixed and needs no escaping.
    page += "<tr>" + Cell(d.serial) + Cell(UtcTime(d.firstCheck)) + Cell(UtcTime(d.lastCheck)) +
            Cell(d.clientVersion.empty() ? "-" : d.clientVersion) + Cell(std::to_string(d.listEntries)) +
            Cell(std::to_string(d.listBytes)) + Cell(std::to_string(d.filesSent)) + Cell(std::to_string(d.bytesSent)) +
            (d.updateEnded ? Cell("yes") : "<td class=\"no\">no</td>") + Cell(std::to_string(d.logsReceived)) +
            Cell(std::to_string(d.logBytes)) + Cell(UtcTime(d.lastLog)) + "</tr>\n";
  }
  page += "</tbody></table>\n</body></html>\n";
  return page;
}

// No hash at all means the database could not be read, while an empty one means no password was
// set; the two must not be confused, as only the second turns the page off.
std::optional<HttpReply> StatusRefusedBeforeHash(ServerContext& context, const HttpRequest& request) {
  const std::optional<std::string> hash = context.storage->Setting(kAdminPasswordSetting);
  if (!hash) return TextReply(503, "the service cannot reach its database", "status page: database unavailable");
  if (hash->empty()) {
    return TextReply(403, "the status page is off: set an admin password with set-admin-password",
                     "status page off");
  }
  std::string user;
  std::string password;
  if (!BasicCredentials(request.Header("Authorization"), user, password)) return AskForPassword("status page: asked");
  // Asked before any hashing, so that a throttled address cannot make the server spend that work.
  if (!context.throttle.Allowed(kAdminThrottleKey, ThrottledAddress(request.peer))) {
    return AskForPassword("status page refused: throttled");
  }
  return std::nullopt;
}

HttpReply HandleStatusPage(ServerContext& context, const HttpRequest& request) {
  std::string user;
  std::string password;
  // Read again instead of being handed over from the earlier check, so a password changed in
  // between already counts.
  const std::optional<std::string> hash = context.storage->Setting(kAdminPasswordSetting);
  if (!hash) return TextReply(503, "the service cannot reach its database", "status page: database unavailable");
  // The order matters: the password is hashed only once the header has parsed and the user name
  // fits.
  const bool good = BasicCredentials(request.Header("Authorization"), user, password) && user == kAdminUser &&
                    PasswordMatches(*hash, password);
  // Wiped before the result is looked at, so that both outcomes are covered.
  sodium_memzero(password.data(), password.size());
  if (!good) {
    // A wrong user name counts as a failure just as a wrong password does.
    context.throttle.Failed(kAdminThrottleKey, ThrottledAddress(request.peer));
    return AskForPassword("status page refused: wrong password");
  }
  context.throttle.Succeeded(kAdminThrottleKey);

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::optional<std::vector<DeviceRecord>> devices = context.storage->Devices();
  if (!devices) return TextReply(503, "the service cannot reach its database", "status page: database unavailable");
  // The plot spans the fleet's check-ins of the last week, an hour at least.
  std::int64_t oldest = now;
  for (const DeviceRecord& d : *devices) {
    // A record without a first check holds no usable time; taking its zero would stretch the plot
    // to its full week.
    if (d.firstCheck > 0) oldest = std::min(oldest, d.firstCheck);
  }
  const std::int64_t span = std::clamp<std::int64_t>(now - oldest, 3600, kPlotSpanMax);
  // Divides the span into 60 bars, rounding up, and then rounds the width up to whole minutes. An
  // hour gives 60 seconds, 5000 seconds give 84 and then 120, and a week gives 10080, or 168
  // minutes.
  const std::int64_t bucket = ((span + kPlotBuckets - 1) / kPlotBuckets + 59) / 60 * 60;
  // Must be the same formula as the first bar in Plot, which skips buckets that start earlier and
  // places the others by their distance from it.
  const std::int64_t since = (now - bucket * (kPlotBuckets - 1)) / bucket * bucket;
  const std::optional<std::vector<CheckInBucket>> checkIns = context.storage->CheckIns(since, bucket);
  if (!checkIns) return TextReply(503, "the service cannot reach its database", "status page: database unavailable");

  HttpReply reply = TextReply(200, RenderStatusPage(*devices, *checkIns, bucket, now),
                              "status page: " + std::to_string(devices->size()) + " devices");
  reply.contentType = "text/html; charset=utf-8";
  // The page needs nothing but its own inline style block, so scripts, images and other loads stay
  // blocked. A script or picture added to the page would need this policy widened.
  reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  // The page shows fleet data behind a password, so browsers and proxies are told not to keep a
  // copy.
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace jov_server
