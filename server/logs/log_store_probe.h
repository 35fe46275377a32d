// One look at the logs folder: whether it is there (and still the mount it
// was at the start), the room its file system has left, and, when asked,
// whether a small file can be written, synced and removed in it.
#pragma once

#include <cstdint>
#include <string>

#include "server/logs/log_store.h"
#include "server/logs/log_store_fault.h"

namespace jov_server {

struct LogStoreLook {
  // kNone: the folder takes files as far as this look went.
  LogStoreFault fault = LogStoreFault::kNone;
  // Why not, in words that name no path ("No space left on device").
  std::string problem;
  // The room left, when the file system told it (statvfs: what an
  // unprivileged writer may still use); files only where it counts them.
  bool roomKnown = false;
  std::uint64_t freeBytes = 0;
  bool filesKnown = false;
  std::uint64_t freeFiles = 0;
};

// `probeName` is the small file's name in the logs folder: a name no
// device's folder can have, of this instance's own (the folder may be
// shared by several).
LogStoreLook LookAtLogStore(const LogStore& store, const std::string& probeName, bool writeProbe);

// "\.probe\" and this machine's name and process id.
std::string LogStoreProbeName();

}  // namespace jov_server
