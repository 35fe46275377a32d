/*
 * Helpers the routes build on: finding a request's session, the replies when there is none, and
 * opening files to send. They keep an unreachable database (503, try again) apart from a real
 * refusal (403), so callers of SessionOf must pass its `unavailable` flag on to WithoutSession.
 */
#include "server/routes/route_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "protocol/requests.h"
#include "server/common/percent_encoding.h"
#include "server/common/request_log.h"

namespace jov_server {

namespace {

// How long a device is asked to wait after a 503: about what a database
// restart or a failover takes.
constexpr int kRetryAfterSeconds = 30;

std::string SessionIdOf(const HttpRequest& request) {
  return SessionStore::IdFromCookieHeader(request.Header("Cookie"));
}

}  // namespace

std::string OperatorThrottleKey(const std::string& name) {
  // An invalid name is left out of the key, so made-up names cannot each open a fresh count.
  return IsValidOperatorName(name) ? "(status page)" + name : std::string("(status page)");
}

int HttpStatusOf(ActionStatus status) {
  switch (status) {
    case ActionStatus::kDone: return 200;
    case ActionStatus::kBadRequest: return 400;
    case ActionStatus::kNotFound: return 404;
    case ActionStatus::kConflict: return 409;
    case ActionStatus::kUnavailable: return 503;
  }
  // Reached only by a value outside the cases; with no default label, compilers can warn about a
  // newly added status.
  return 500;
}

HttpReply Unavailable(const std::string& note) {
  HttpReply reply =
      TextReply(503, "the service cannot reach its database; try again in a minute", note + " database unavailable");
  reply.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  return reply;
}

void Recorded(ServerContext& context, bool written, const char* what) {
  if (!written) LogMessage(std::string("cannot record ") + what + ": " + context.storage->LastError());
}

HttpReply NoSession() {
  return TextReply(403, "no session: log in with " + std::string(kPathUpdateCheck) + " first", "no session");
}

std::optional<SessionView> SessionOf(ServerContext& context, const HttpRequest& request, std::string& id,
                                     bool& unavailable) {
  unavailable = false;
  id = SessionIdOf(request);
  if (id.empty()) return std::nullopt;
  std::optional<SessionView> session = context.sessions.Touch(id, &unavailable);
  if (!session) return std::nullopt;
  const std::optional<std::string> stamp = context.accounts.StampOf(session->serial);
  // A missing stamp counts as an outage: the session is not ended, and the device may try again.
  if (!stamp) {
    unavailable = true;
    return std::nullopt;
  }
  // The account's stamp has changed since this session's login, so the session ends for good and
  // the caller sees an ordinary missing session.
  if (*stamp != session->accountStamp) {
    context.sessions.End(id);
    return std::nullopt;
  }
  return session;
}

HttpReply WithoutSession(bool unavailable) { return unavailable ? Unavailable("session lookup:") : NoSession(); }

std::string UrlName(const std::string& name) { return PercentEncoded(name, false); }

bool ParseInt(const std::string& text, long& value) {
  // The whole text must be a number: "12x" and "" fail, and so does one too large for long. On
  // failure `value` may still have changed ("12x" leaves 12), so callers must look at the result
  // first.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string AccelTarget(const std::string& accelRedirect, const char* location, const std::filesystem::path& folder,
                        const std::filesystem::path& file) {
  return accelRedirect + location + PercentEncoded(file.lexically_relative(folder).string(), true);
}

std::shared_ptr<OpenFile> OpenForDownload(const std::filesystem::path& path, struct stat& info) {
  auto file = std::make_shared<OpenFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be sent
  // even if the path is replaced meanwhile. Folders and devices are turned away.
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  return file;
}

}  // namespace jov_server
