// Why the logs folder could not take a file, from the error of the step
// that failed: the device is told to come back later (507 when the folder
// is full, 503 otherwise) and keeps its log; /health and /metrics name the
// reason.
#pragma once

namespace jov_server {

enum class LogStoreFault { kNone, kFull, kReadOnly, kUnavailable, kCount };

// ENOSPC and EDQUOT: full; EROFS: read-only; any other error of a file
// system step (EIO, a shared mount gone: ENOTCONN, ESTALE, ENODEV, the
// folder removed: ENOENT, no permission, ...): unavailable.
LogStoreFault FaultOf(int error);

// The metrics' label: "full", "read_only", "unavailable" ("" for none).
const char* NameOf(LogStoreFault fault);

// The HTTP status a device gets: 507 for full, else 503.
int StatusOf(LogStoreFault fault);

// How long the device is asked to wait (Retry-After): room on a full disk
// is made by an operator; a mount or a disk that failed often comes back
// by itself, as a database does.
int RetryAfterSecondsOf(LogStoreFault fault);

}  // namespace jov_server
