// The server's requests: the update check, the file downloads and the end
// of an update, the log folder announcements and uploads, the manual query,
// and the downloads of the newer client and of the manual. Each handler
// turns one whole request into its reply; the HTTP front decides which
// runs, checks the request's framing and bounds its body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/requests.h"
#include "server/http_message.h"
#include "server/log_store.h"
#include "server/update_server.h"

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
  kHealth,  // whether this instance reaches its database, for the proxy
  kNone
};

inline constexpr const char* kPathStatus = "/status";
inline constexpr const char* kPathHealth = "/health";

Route RouteOf(std::string_view path);
// The method the route answers (GET routes also answer HEAD).
bool MethodFits(Route route, std::string_view method);
// The largest body the route reads; 0 for the downloads, which take none.
std::uint64_t BodyLimitOf(Route route, const ServerSettings& settings);
// The routes that check a password (a device's or the status page's
// admin's), whose hash runs off the network threads.
bool ChecksPassword(Route route);

// A login refused before any hash because its serial or its address is
// being throttled, or one that cannot be an account; none when the
// password is to be checked.
std::optional<HttpReply> RefusedBeforeHash(ServerContext& context, const HttpRequest& request);

// Every route but the log upload, with the whole request at hand.
HttpReply Handle(ServerContext& context, Route route, const HttpRequest& request);

// The log upload: its form arrives part by part. The "file" part is
// written to disk as it comes, the "name" part (which the tool sends after
// it) is kept; other parts are dropped.
class LogUpload {
 public:
  LogUpload(ServerContext& context, const HttpRequest& request);

  // The reply when the upload is refused before its body is read.
  const std::optional<HttpReply>& Refusal() const { return refusal_; }

  // A piece of the part `key`, at `offset` in that part's value.
  void PartData(std::string_view key, std::uint64_t offset, const char* data, std::size_t length);
  // `formRead` is false when the multipart form could not be parsed.
  HttpReply Finish(bool formRead);

 private:
  HttpReply Store(bool formRead);

  ServerContext& context_;
  std::optional<HttpReply> refusal_;
  std::string note_;
  std::string serial_;
  std::string where_;
  bool fileSeen_ = false;
  bool nameSeen_ = false;
  std::string currentKey_;
  std::uint64_t currentEnd_ = 0;
  bool inFile_ = false;
  bool inName_ = false;
  bool tooLarge_ = false;
  std::string name_;
  bool started_ = false;
  LogError beginError_;
  IncomingLog log_;
};

}  // namespace jov_server
