/*
 * Streams one device's logs as a tar archive through libarchive. Next works in steps: with a log
 * open it copies a piece, otherwise it opens the next log, and after the last one it adds the note
 * of missing logs and closes the archive. libarchive hands its bytes to Write, which appends them
 * to the string given to the running Next. A log that cannot be opened or differs in size is only
 * noted, while a failure once its entry is begun ends the archive for good.
 */
#include "server/logs/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace jov_server {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

struct EntryFreer {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The header goes out before the data, so size must be the exact count of bytes that follow.
bool AddEntry(archive* a, const std::string& name, std::int64_t size, std::int64_t mtime) {
  std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  return archive_write_header(a, entry.get()) == ARCHIVE_OK;
}

}  // namespace

std::string MissingLogsNoteName(const std::string& serial) {
  // A space is in no serial number, so the note is never a device's folder
  // either, even beside other devices' archives unpacked in one place.
  return serial + " MISSING.txt";
}

LogArchiveWriter::LogArchiveWriter(const LogStore& store, std::string serial, std::vector<LogRecord> logs)
    : store_(store), serial_(std::move(serial)), logs_(std::move(logs)) {}

LogArchiveWriter::~LogArchiveWriter() {
  out_ = nullptr;  // what a free still flushes goes nowhere
  if (archive_ != nullptr) archive_write_free(archive_);
  if (fd_ >= 0) close(fd_);
}

long LogArchiveWriter::Write(archive*, void* writer, const void* data, std::size_t length) {
  auto* self = static_cast<LogArchiveWriter*>(writer);
  // Claims the full length even with no target, so that libarchive sees no write error while the
  // destructor frees it.
  if (self->out_ != nullptr) self->out_->append(static_cast<const char*>(data), length);
  return static_cast<long>(length);
}

bool LogArchiveWriter::Fail(const std::string& why) {
  // A non-empty error_ makes every later Next return false, so the message must not be empty.
  error_ = why;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return false;
}

bool LogArchiveWriter::Next(std::string& out, bool& last) {
  last = false;
  if (!error_.empty()) return false;
  if (done_) {
    last = true;
    return true;
  }
  out_ = &out;
  // Clears out_ on every return, so no pointer to the caller's string is left behind.
  const struct Detach {
    std::string*& out;
    ~Detach() { out = nullptr; }
  } detach{out_};
  if (archive_ == nullptr) {
    archive_ = archive_write_new();
    if (archive_ == nullptr || archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
        archive_write_open2(archive_, this, nullptr, &LogArchiveWriter::Write, nullptr, nullptr) != ARCHIVE_OK) {
      return Fail("cannot start the archive");
    }
  }
  // Counts what out already held, so a caller that reuses the string must empty it first. The
  // check comes before each step: at 250 KiB another read of up to 64 KiB still goes in.
  while (out.size() < kPieceBytes) {
    if (fd_ >= 0) {
      if (!CopyPiece()) return false;
    } else if (next_ < logs_.size()) {
      if (!OpenNextLog()) return false;
    } else {
      if (!Finish()) return false;
      last = true;
      return true;
    }
  }
  return true;
}

bool LogArchiveWriter::OpenNextLog() {
  const LogRecord& log = logs_[next_++];
  const int fd = store_.OpenStoredLog(serial_, log.path);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    missing_ += log.path + "\n";
    return true;
  }
  // The entry's size is written before its bytes: a log that is not the
  // size the index says is left out and named, never cut or padded.
  if (static_cast<std::uint64_t>(info.st_size) != log.size) {
    close(fd);
    missing_ += log.path + " (" + std::to_string(info.st_size) + " bytes in the store, " + std::to_string(log.size) +
                " indexed)\n";
    return true;
  }
  if (!AddEntry(archive_, serial_ + "/" + log.path, static_cast<std::int64_t>(log.size), log.received)) {
    close(fd);
    const char* why = archive_error_string(archive_);
    return Fail("cannot archive " + log.path + ": " + (why != nullptr ? why : "no entry"));
  }
  fd_ = fd;
  left_ = log.size;
  // An empty log is complete with its header; CopyPiece would take its read of 0 bytes for a
  // failure.
  if (left_ == 0) {
    close(fd_);
    fd_ = -1;
  }
  return true;
}

bool LogArchiveWriter::CopyPiece() {
  const std::string& path = logs_[next_ - 1].path;
  char buffer[kReadBytes];
  ssize_t got = 0;
  do {
    // Never asks for more than the header promised, even if the log has grown. A log of 100 KiB
    // takes reads of 64 KiB and 36 KiB.
    got = read(fd_, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left_, sizeof buffer)));
  } while (got < 0 && errno == EINTR);
  // Shorter than its header says: break off rather than pad it.
  if (got <= 0) return Fail("the log " + path + " could not be read whole");
  if (archive_write_data(archive_, buffer, static_cast<std::size_t>(got)) != got) {
    const char* why = archive_error_string(archive_);
    return Fail("cannot archive " + path + ": " + (why != nullptr ? why : "write failed"));
  }
  left_ -= static_cast<std::uint64_t>(got);
  if (left_ > 0) return true;
  // Grown meanwhile: the entry would be only the start of it.
  struct stat info {};
  if (fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != logs_[next_ - 1].size) {
    return Fail("the log " + path + " changed while it was archived");
  }
  close(fd_);
  fd_ = -1;
  return true;
}

bool LogArchiveWriter::Finish() {
  // The note comes last because only now is the list of missing logs complete.
  if (!missing_.empty()) {
    const std::string note = "Indexed but not in the log store as indexed (gone, not a regular file, or of "
                             "another size):\n" + missing_;
    if (!AddEntry(archive_, MissingLogsNoteName(serial_), static_cast<std::int64_t>(note.size()), 0) ||
        archive_write_data(archive_, note.data(), note.size()) != static_cast<la_ssize_t>(note.size())) {
      return Fail("cannot finish the archive");
    }
  }
  // Closing sends the end of the archive through Write, so it must happen while Next still has
  // out_ set.
  if (archive_write_close(archive_) != ARCHIVE_OK) return Fail("cannot finish the archive");
  done_ = true;
  return true;
}

}  // namespace jov_server
