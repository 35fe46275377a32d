// A device's stored logs as one tar archive (POSIX pax), for the console
// and the API, made while it is sent: a piece at a time, each log read from
// the store as its turn comes, so that neither memory nor a temporary file
// ever holds the whole archive. Entries are "SERIAL/PATH". The logs that
// cannot be read as the index holds them (gone, not a regular file, of
// another size) are named in "SERIAL MISSING.txt" at the archive's top,
// beside the device's folder: every log is inside that folder, so no log
// can be taken for the note, nor the note for a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/logs/log_store.h"
#include "server/storage/storage.h"

struct archive;

namespace jov_server {

// The note's name in the archive of `serial`.
std::string MissingLogsNoteName(const std::string& serial);

class LogArchiveWriter {
 public:
  // About what one piece holds: a few blocks of a log.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  // `store` outlives the writer.
  LogArchiveWriter(const LogStore& store, std::string serial, std::vector<LogRecord> logs);
  ~LogArchiveWriter();
  LogArchiveWriter(const LogArchiveWriter&) = delete;
  LogArchiveWriter& operator=(const LogArchiveWriter&) = delete;

  // Appends the next piece to `out`, and sets `last` with the archive's
  // end. False, with Error(), when the archive cannot be completed as it
  // must be (a log that changed while it was read, a failed read): it is
  // then broken off rather than given a short or long entry.
  bool Next(std::string& out, bool& last);

  const std::string& Error() const { return error_; }

 private:
  static long Write(archive* a, void* writer, const void* data, std::size_t length);
  bool Fail(const std::string& why);
  bool OpenNextLog();
  bool CopyPiece();
  bool Finish();

  const LogStore& store_;
  std::string serial_;
  std::vector<LogRecord> logs_;
  archive* archive_ = nullptr;
  std::string* out_ = nullptr;  // where the archive's bytes go during Next
  std::size_t next_ = 0;        // the next log of logs_ to archive
  int fd_ = -1;                 // the log being copied
  std::uint64_t left_ = 0;      // its bytes still to copy
  std::string missing_;
  bool done_ = false;
  std::string error_;
};

}  // namespace jov_server
