// A device's stored logs as one tar archive (POSIX pax), for the console
// and the API: written by libarchive into an unnamed temporary file, whose
// descriptor the reply sends. A log indexed but missing from the store is
// named in MISSING.txt inside the archive rather than left out unsaid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/logs/log_store.h"
#include "server/storage/storage.h"

namespace jov_server {

struct LogArchive {
  int fd = -1;  // the caller closes it; -1 when it could not be made
  std::uint64_t size = 0;
  std::string error;
};

// Entries are "SERIAL/PATH".
LogArchive ArchiveLogs(const LogStore& store, const std::string& serial, const std::vector<LogRecord>& logs);

}  // namespace jov_server
