/*
 * Splits a LogError: `reply` goes to the device, `detail` to the reply's note and, from status 500
 * up, to the server's log.
 */
#include "server/routes/log_refusal.h"

#include "server/common/request_log.h"

namespace jov_server {

HttpReply LogRefusal(ServerContext& context, const LogError& error, const std::string& what, const std::string& note) {
  if (error.status >= 500) LogMessage(note + ": " + error.detail);
  HttpReply reply = TextReply(error.status, what + ": " + error.reply, note + " " + what + ": " + error.detail);
  // Other refusals name no retry time and leave the watch alone.
  if (error.fault != LogStoreFault::kNone) {
    context.logStoreWatch.Refused(error);
    reply.headers.emplace_back("Retry-After", std::to_string(RetryAfterSecondsOf(error.fault)));
  }
  return reply;
}

}  // namespace jov_server
