// What several routes share: the session a request belongs to, the
// replies for a missing session or database, the addresses handed out and
// the files opened for a download.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/fleet/fleet_actions.h"
#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

// The tool reads an address of at most 499 bytes.
inline constexpr std::size_t kMaxHandedOutAddress = 499;

// "I" is all the tool looks at; the rest is for people reading a capture.
inline constexpr const char* kLoginRefused = "I: login refused";

// An operator's failed sign-ins (status page, console) are counted under
// a key no serial can have ("(" is not in one), with the serials' policy;
// names no operator can have share one key.
std::string OperatorThrottleKey(const std::string& name);

// The HTTP status of an operator's action as it came out.
int HttpStatusOf(ActionStatus status);

// 503 with Retry-After: the database cannot be asked now. An outage is
// never told to a device as a refusal or a lost session.
HttpReply Unavailable(const std::string& note);
HttpReply NoSession();

// The fleet's records are a view: a failure to write one is logged, never
// turned into a failed update.
void Recorded(ServerContext& context, bool written, const char* what);

// The session a request belongs to, while its account still has the
// password it logged in with; `id` gets its id. None with `unavailable`
// set when the database could not tell.
std::optional<SessionView> SessionOf(ServerContext& context, const HttpRequest& request, std::string& id,
                                     bool& unavailable);

// The answer to a request without its session: NoSession, or Unavailable
// when the database could not tell.
HttpReply WithoutSession(bool unavailable);

// An address segment for a file name.
std::string UrlName(const std::string& name);
// The proxy's internal locations, one per folder of the service (below
// --accel-redirect): the proxy sends files from these folders only.
inline constexpr const char* kAccelCatalog = "/catalog/";
inline constexpr const char* kAccelClient = "/client/";
inline constexpr const char* kAccelManual = "/manual/";
inline constexpr const char* kAccelStore = "/store/";

// An X-Accel-Redirect to `file` under `folder`, named relative to it by the
// internal location `location` and percent-encoded (the proxy decodes it).
std::string AccelTarget(const std::string& accelRedirect, const char* location, const std::filesystem::path& folder,
                        const std::filesystem::path& file);

bool ParseInt(const std::string& text, long& value);

// Opens `path` for a download; the file and its size, or none.
std::shared_ptr<OpenFile> OpenForDownload(const std::filesystem::path& path, struct stat& info);

}  // namespace jov_server
