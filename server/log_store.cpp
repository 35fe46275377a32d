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

bool LogStore::Store(std::string_view serial, std::string_view folderValue, std::string_view name,
                     std::string_view content, std::string& error) {
  error = LogNameProblem(name);
  if (!error.empty()) return false;
  if (!MakeFolder(serial, folderValue, error)) return false;

  const std::filesystem::path target = FolderOf(serial, folderValue) / std::string(name);
  std::string temp = (target.parent_path() / (".upload-XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write in " + target.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0640) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    error = "cannot store " + target.string() + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace jov_server
