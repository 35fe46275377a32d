#include "server/routes/health.h"

#include "server/routes/route_support.h"

namespace jov_server {

HttpReply HandleHealth(ServerContext& context) {
  // The watch's last answer: never waits for the database.
  return context.storageWatch.Healthy() ? TextReply(200, "OK") : Unavailable("health check");
}

}  // namespace jov_server
