#include "server/logs/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <memory>

namespace jov_server {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFreer {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

bool AddEntry(archive* a, const std::string& name, std::int64_t size, std::int64_t mtime) {
  std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  return archive_write_header(a, entry.get()) == ARCHIVE_OK;
}

bool CopyInto(archive* a, int fd, std::int64_t size) {
  char buffer[65536];
  std::int64_t left = size;
  while (left > 0) {
    const ssize_t got = read(fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buffer)));
    if (got <= 0) return false;  // the log shrank: never a silently short entry
    if (archive_write_data(a, buffer, static_cast<std::size_t>(got)) != got) return false;
    left -= got;
  }
  return true;
}

}  // namespace

LogArchive ArchiveLogs(const LogStore& store, const std::string& serial, const std::vector<LogRecord>& logs) {
  LogArchive out;
  const std::string temp = std::filesystem::temp_directory_path().string();
  out.fd = open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = temp + "/jov-logs-XXXXXX";
    out.fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (out.fd >= 0) unlink(pattern.c_str());
  }
  if (out.fd < 0) {
    out.error = "cannot make a temporary file in " + temp;
    return out;
  }
  const auto fail = [&](const std::string& why) {
    close(out.fd);
    out.fd = -1;
    out.error = why;
    return out;
  };
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out.fd) != ARCHIVE_OK) {
    return fail("cannot start the archive");
  }
  std::string missing;
  for (const LogRecord& log : logs) {
    const int fd = store.OpenStoredLog(serial, log.path);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) close(fd);
      missing += log.path + "\n";
      continue;
    }
    const bool copied = AddEntry(a.get(), serial + "/" + log.path, info.st_size, log.received) &&
                        CopyInto(a.get(), fd, info.st_size);
    close(fd);
    if (!copied) {
      const char* why = archive_error_string(a.get());
      return fail("cannot archive " + log.path + ": " + (why != nullptr ? why : "the log could not be read"));
    }
  }
  if (!missing.empty()) {
    missing = "Indexed but not found in the log store:\n" + missing;
    if (!AddEntry(a.get(), serial + "/MISSING.txt", static_cast<std::int64_t>(missing.size()), 0) ||
        archive_write_data(a.get(), missing.data(), missing.size()) != static_cast<la_ssize_t>(missing.size())) {
      return fail("cannot finish the archive");
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("cannot finish the archive");
  struct stat info {};
  if (fstat(out.fd, &info) != 0) return fail("cannot measure the archive");
  out.size = static_cast<std::uint64_t>(info.st_size);
  return out;
}

}  // namespace jov_server
