#include "server/log_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/accounts.h"
#include "server/published_path.h"

namespace jov_server {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxFolderValueBytes = 1024;

std::string ComponentProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "a '" + std::string(name) + "' component";
  if (name.size() > kMaxNameBytes) return "a name longer than 255 bytes";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "a NUL byte";
    if (byte < 0x20 || byte == 0x7F) return "a control character";
    if (c == '\\') return "a '\\'";
  }
  if (!IsValidUtf8(name)) return "text that is not UTF-8";
  return {};
}

}  // namespace

std::string LogFolderProblem(std::string_view value) {
  if (value.empty()) return {};  // the device's log folder itself
  if (value.size() > kMaxFolderValueBytes) return "the folder value is longer than 1024 bytes";
  if (value.front() == '/') return "the folder value is absolute";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find('/', start);
    const std::string_view component = value.substr(start, end == std::string_view::npos ? end : end - start);
    const std::string problem = ComponentProblem(component);
    if (!problem.empty()) return "the folder value holds " + problem;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::string LogNameProblem(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return "the log name holds a '/'";
  const std::string problem = ComponentProblem(name);
  return problem.empty() ? problem : "the log name is " + problem;
}

LogStore::LogStore(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path LogStore::FolderOf(std::string_view serial, std::string_view folderValue) const {
  std::filesystem::path folder = root_ / std::string(serial);
  if (!folderValue.empty()) folder /= std::string(folderValue);
  return folder;
}

bool LogStore::MakeFolder(std::string_view serial, std::string_view folderValue, std::string& error) {
  if (!IsValidSerial(serial)) {
    error = "the serial number cannot name a folder";
    return false;
  }
  error = LogFolderProblem(folderValue);
  if (!error.empty()) return false;
  std::error_code ec;
  const std::filesystem::path folder = FolderOf(serial, folderValue);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = "cannot make " + folder.string() + ": " + ec.message();
    return false;
  }
  return true;
}

IncomingLog::~IncomingLog() {
  if (fd_ >= 0) close(fd_);
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
}

bool IncomingLog::Begin(LogStore& store, std::string_view serial, std::string_view folderValue, std::string& error) {
  if (!store.MakeFolder(serial, folderValue, error)) return false;
  folder_ = store.FolderOf(serial, folderValue);
  std::string temp = (folder_ / ".upload-XXXXXX").string();
  fd_ = mkstemp(temp.data());
  if (fd_ < 0) {
    error = "cannot write in " + folder_.string() + ": " + std::strerror(errno);
    return false;
  }
  tempPath_ = temp;
  fchmod(fd_, 0640);
  return true;
}

bool IncomingLog::Append(const char* data, std::size_t length) {
  if (fd_ < 0 || writeError_ != 0) return false;
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd_, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? errno : EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += length;
  return true;
}

bool IncomingLog::Finish(std::string_view name, std::string& error) {
  error = LogNameProblem(name);
  if (!error.empty()) return false;
  if (fd_ < 0) {
    error = "no log was received";
    return false;
  }
  const std::filesystem::path target = folder_ / std::string(name);
  int failure = writeError_;
  if (failure == 0 && fsync(fd_) != 0) failure = errno;
  if (close(fd_) != 0 && failure == 0) failure = errno;
  fd_ = -1;
  if (failure == 0 && rename(tempPath_.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    error = "cannot store " + target.string() + ": " + std::strerror(failure);
    return false;
  }
  tempPath_.clear();
  return true;
}

}  // namespace jov_server
