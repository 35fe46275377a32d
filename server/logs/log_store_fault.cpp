/*
 * Turns the errno of a failed file system step into a fault, and a fault into its label, HTTP
 * status and wait in seconds, by plain comparisons that keep no state.
 */
#include "server/logs/log_store_fault.h"

#include <cerrno>

namespace jov_server {

LogStoreFault FaultOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return LogStoreFault::kFull;
    case EROFS: return LogStoreFault::kReadOnly;
    default: return LogStoreFault::kUnavailable;
  }
}

const char* NameOf(LogStoreFault fault) {
  switch (fault) {
    case LogStoreFault::kFull: return "full";
    case LogStoreFault::kReadOnly: return "read_only";
    case LogStoreFault::kUnavailable: return "unavailable";
    case LogStoreFault::kNone:
    case LogStoreFault::kCount: break;
  }
  return "";
}

// Ask only once a fault is set: kNone gives 503 too.
int StatusOf(LogStoreFault fault) { return fault == LogStoreFault::kFull ? 507 : 503; }

int RetryAfterSecondsOf(LogStoreFault fault) { return fault == LogStoreFault::kFull ? 300 : 30; }

}  // namespace jov_server
