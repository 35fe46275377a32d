#include "server/routes/health.h"

#include "server/routes/route_support.h"

namespace jov_server {

namespace {

// A refusal this recent is told even once the folder takes files again:
// an upload may fail where the folder's look does not (a quota of the
// service's user, a sync that failed once).
constexpr std::chrono::minutes kRecentRefusal{10};

// What is wrong with the logs folder, "" when nothing is.
std::string LogsLines(const LogStoreReading& reading) {
  std::string lines;
  if (!reading.Writable()) {
    lines += "\nlogs: " + std::string(NameOf(reading.look.fault)) + " (" + reading.look.problem + ")";
  }
  if (reading.lastRefusal != LogStoreFault::kNone && (!reading.Writable() || reading.lastRefusalAgo < kRecentRefusal)) {
    lines += "\nlogs: last upload refused " + std::to_string(reading.lastRefusalAgo.count()) + " s ago: " +
             NameOf(reading.lastRefusal) + " (" + reading.lastRefusalProblem + ")";
  }
  return lines;
}

}  // namespace

HttpReply HandleHealth(ServerContext& context) {
  // The watches' last answers: never waits for the database or the logs
  // folder. A logs folder that takes no file leaves the answer 200: the
  // updates go on, devices keep their logs until it takes them again, and
  // every instance shares the folder, so a proxy that took them out would
  // stop the updates everywhere. The body says it for the operator.
  const std::string logs = LogsLines(context.logStoreWatch.Reading());
  if (!context.storageWatch.Healthy()) {
    HttpReply reply = Unavailable("health check");
    reply.body += logs;
    return reply;
  }
  return TextReply(200, "OK" + logs);
}

}  // namespace jov_server
