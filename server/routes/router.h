// Which route serves a request: the paths of the protocol and the
// maker's pages, the method each answers, the body each reads, and the
// handler each runs (one file per route in this folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.h"
#include "server/http/request_router.h"
#include "server/routes/route_context.h"

namespace jov_server {

// The largest form body of the requests other than the log upload, and the
// room for the multipart form around an uploaded log.
inline constexpr std::size_t kMaxFormBody = 8 * 1024;

enum class Route {
  kUpdateCheck,
  kGetFile,
  kLogSetDir,
  kLogUpload,
  kManual,
  kClientFile,
  kManualFile,
  kStatus,  // the fleet's status page, for the maker
  kHealth,   // whether this instance reaches its database, for the proxy
  kMetrics,  // counters and gauges for a monitoring system
  kConsole,  // the operators' console, in a browser (/console...)
  kApi,      // the same for programs (/api/v1/...)
  kSignedRelease,  // the signed documents of a session's release
  kNone
};

inline constexpr const char* kPathStatus = "/status";
inline constexpr const char* kPathHealth = "/health";
inline constexpr const char* kPathMetrics = "/metrics";

Route RouteOf(std::string_view path);
// Every route's name in the metrics, in the order of Route (kNone: "other"),
// so a request is counted under a name of this fixed set, never its path.
std::vector<std::string> RouteNames();
// The method the route answers (GET routes also answer HEAD).
bool MethodFits(Route route, std::string_view method);
// The largest body the route reads; 0 for the downloads, which take none.
std::uint64_t BodyLimitOf(Route route, const ServerSettings& settings);
// The routes that check a password (a device's or the status page's
// admin's), whose hash runs off the network threads.
bool ChecksPassword(Route route);

// The routes of this server, as the HTTP front asks for them.
class Router final : public RequestRouter {
 public:
  explicit Router(ServerContext& context) : context_(context) {}

  RouteTraits TraitsOf(const HttpRequest& request) const override;
  std::optional<HttpReply> RefusedBeforeHash(const HttpRequest& request) override;
  std::unique_ptr<FormReceiver> ReceiveForm(const HttpRequest& request) override;
  HttpReply Handle(const HttpRequest& request) override;

 private:
  ServerContext& context_;
};

}  // namespace jov_server
