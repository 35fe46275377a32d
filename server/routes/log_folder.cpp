#include "server/routes/log_folder.h"

#include <unistd.h>

#include "server/common/request_log.h"
#include "server/routes/log_refusal.h"
#include "server/routes/route_support.h"

namespace jov_server {

HttpReply HandleLogSetDir(ServerContext& context, const HttpRequest& request) {
  std::string id;
  bool unavailable = false;
  const std::optional<SessionView> session = SessionOf(context, request, id, unavailable);
  if (!session) return WithoutSession(unavailable);
  const std::string note = SerialForLog(session->serial);

  const std::string value = request.Param("dir");
  LogError error;
  const int folder = context.logStore.OpenFolder(session->serial, value, error);
  if (folder < 0) {
    // When this cannot be saved the session keeps its last good folder;
    // the uploads that follow then fail the same way, on the device's
    // next update at the latest.
    if (!context.sessions.SetLogFolder(id, std::nullopt)) return Unavailable(note);
    return LogRefusal(context, error, "folder refused", note);
  }
  close(folder);
  if (!context.sessions.SetLogFolder(id, value)) return Unavailable(note);
  return TextReply(200, "OK", note + " folder " + (value.empty() ? "(top)" : LogField(value)));
}

}  // namespace jov_server
