#include "server/routes/health.h"

#include "server/auth/accounts.h"
#include "server/routes/route_support.h"

namespace jov_server {

HttpReply HandleHealth(ServerContext& context) {
  // One key lookup: cheap however many accounts there are.
  return context.storage->Setting(kAdminPasswordSetting) ? TextReply(200, "OK") : Unavailable("health check");
}

}  // namespace jov_server
