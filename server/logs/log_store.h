// Where uploaded device logs go: <logs>/<serial>/<folder value>/<name>.
// The folder value is the one the device last announced ("A/B" for a
// folder B inside A of its log folder, empty for the log folder itself).
// Nothing from the request may lead outside the device's own folder: every
// folder below the logs folder is entered with openat and O_NOFOLLOW, so a
// symbolic link placed there is never followed. Each device has a quota of
// bytes, of files and folders, and of folder depth.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/logs/log_store_fault.h"

namespace jov_server {

// Why `value` may not name a folder below a device's log folder, or empty
// when it may: absolute, empty, "." or ".." components, "\" (a separator
// elsewhere), control characters, not UTF-8, too long.
std::string LogFolderProblem(std::string_view value);

// The same for a log file's name, which must be one plain name.
std::string LogNameProblem(std::string_view name);

struct LogQuota {
  std::uint64_t bytes = 1ull << 30;
  std::uint64_t entries = 4096;  // files and folders below the device's folder
  std::size_t depth = 16;        // folders below the device's folder
  std::uint64_t uploadsAtOnce = 4;  // one device's uploads being received at one time
};

// A refused or failed log request: the status and the text the device
// gets (no server path in it), and the details for the server's own log.
// `fault` says why the logs folder could not take the log, when it could
// not (the device is to try again later).
struct LogError {
  int status = 0;
  std::string reply;
  std::string detail;
  LogStoreFault fault = LogStoreFault::kNone;
  int errorNumber = 0;  // the failed step's errno, when there was one

  explicit operator bool() const { return status != 0; }
};

// What a device's folder holds; an upload being received counts with the
// bytes it reserved.
struct LogUsage {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t uploads = 0;  // uploads being received (or left by a stopped server)
};

class LogStore {
 public:
  // Notes whether the logs folder is a mount point now (the server made
  // sure it is there), so that a mount that goes away later is noticed.
  LogStore(std::filesystem::path root, LogQuota quota);

  // The logs folder, opened: -1 with `error` set when it is gone, or when
  // it was a mount point and no longer is (the empty folder left below a
  // lost shared mount, which would take logs no other instance sees).
  int OpenRoot(LogError& error) const;

  // Makes the announced folder. Returns its open descriptor (the caller
  // closes it), or -1 with `error` set.
  int OpenFolder(std::string_view serial, std::string_view folderValue, LogError& error);

  // What the device's folder holds now; entries counted up to the quota's
  // depth.
  LogUsage UsageOf(std::string_view serial);

  // The device's folder, made if need be, locked against every other
  // upload of the device that reserves its room (in any process on this
  // machine) until the descriptor is closed. -1 with `error` set.
  int LockDevice(std::string_view serial, LogError& error);

  // A stored log to read: `path` is "folder/name" below the device's
  // folder, as the log index holds it. -1 when it is not a log's path or
  // is not there, or is no regular file (a link, a FIFO, a device). It
  // never waits for a writer.
  int OpenStoredLog(std::string_view serial, std::string_view path) const;

  const LogQuota& Quota() const { return quota_; }

 private:
  std::filesystem::path root_;
  LogQuota quota_;
  bool mountPoint_ = false;
};

// Where a received log was filed: `name` in the announced folder, which is
// the name it was sent with unless another log of that name (and other
// bytes) was there first; `duplicate` when the very same bytes were already
// stored under that name, so nothing new was written.
struct StoredLog {
  std::string name;
  bool duplicate = false;
};

// The name the `copy`-th log of `name` (2, 3, ...) with bytes of its own is
// stored under in one folder: "same (2).log" beside "same.log".
std::string NameOfCopy(std::string_view name, int copy);

// One log file as it arrives: its bytes go into a temporary file in the
// target folder, which becomes the named file only when all went well, so
// a log is there whole or not at all. The name may arrive after the bytes.
// A stored log is never replaced: a second log of the same name is either
// the same bytes (nothing stored twice) or stored beside it (NameOfCopy).
class IncomingLog {
 public:
  IncomingLog() = default;
  ~IncomingLog();
  IncomingLog(const IncomingLog&) = delete;
  IncomingLog& operator=(const IncomingLog&) = delete;

  // Makes the folder and the temporary file, within the device's quota:
  // the upload reserves up to `declaredBytes` (what its request says it
  // carries) of the device's room before any byte is accepted, so that
  // uploads at once can never hold more than the quota together; the
  // temporary file holds the reservation until the upload ends. `store`
  // outlives this upload.
  bool Begin(LogStore& store, std::string_view serial, std::string_view folderValue, std::uint64_t declaredBytes,
             LogError& error);
  // False once a write failed or the device's byte quota is used up; the
  // failure is reported by Finish. A failed write drops the temporary file
  // at once, so its room is free again while the rest of the body comes.
  bool Append(const char* data, std::size_t length);
  // Gives the file its name, or the name of a copy (see StoredLog), and
  // makes the file and its folder entry durable before it returns true. On
  // failure the temporary file is gone, and so is a name it was given
  // whose folder entry could not be made durable.
  bool Finish(std::string_view name, StoredLog& stored, LogError& error);
  // Drops what was received.
  void Discard();

  std::uint64_t Size() const { return size_; }
  bool OverQuota() const { return overQuota_; }

 private:
  bool BeginLocked(LogStore& store, std::string_view serial, std::string_view folderValue,
                   std::uint64_t declaredBytes, LogError& error);
  bool Store(std::string_view name, StoredLog& stored, LogError& error);
  // The link into place and its sync, under the device's lock.
  bool File(std::string_view name, StoredLog& stored, LogError& error);
  // Files the temporary file under `name` unless that name is taken: 1 when
  // filed, 0 when the name holds a file, -1 with errno on failure.
  int LinkAs(const std::string& name);
  // 1 when the file `name` holds exactly the bytes received, 0 when it
  // holds others, -1 with errno when either could not be read.
  int SameBytesAs(const std::string& name);

  LogStore* store_ = nullptr;
  std::string serial_;
  int folderFd_ = -1;
  std::string tempName_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t roomBytes_ = 0;
  bool overQuota_ = false;
  int writeError_ = 0;
};

}  // namespace jov_server
