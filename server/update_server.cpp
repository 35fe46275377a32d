#include "server/update_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "server/handlers.h"
#include "server/request_log.h"

namespace jov_server {

namespace {

bool CheckReadableFile(const char* option, const std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !std::filesystem::is_regular_file(path, ec)) {
    error = std::string(option) + " " + path.string() + ": not a readable file";
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// Whether `inner` is `outer` or lies below it.
bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::weakly_canonical(std::filesystem::absolute(inner), ec);
  const std::filesystem::path b = std::filesystem::weakly_canonical(std::filesystem::absolute(outer), ec);
  const auto [end, ignored] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

}  // namespace

ServerContext::ServerContext(const ServerSettings& serverSettings, ManifestRules rules)
    : settings(serverSettings),
      catalog(serverSettings.catalog, std::move(rules)),
      accounts(serverSettings.accounts),
      sessions(serverSettings.sessionIdle),
      logStore(serverSettings.logs) {}

std::shared_ptr<const EntryList> ServerContext::SharedList(EntryList entries) {
  std::lock_guard lock(listMutex_);
  if (!lastList_ || *lastList_ != entries) lastList_ = std::make_shared<const EntryList>(std::move(entries));
  return lastList_;
}

UpdateServer::UpdateServer(ServerSettings settings) : settings_(std::move(settings)) {}

UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Start(std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(settings_.catalog, ec)) {
    error = "--catalog " + settings_.catalog.string() + ": not a folder";
    return false;
  }
  // Everything in the catalog goes to every device: the accounts and other
  // devices' logs must not be there.
  const std::pair<const char*, std::filesystem::path> privateFiles[] = {{"--logs", settings_.logs},
                                                                        {"--accounts", settings_.accounts}};
  for (const auto& [option, path] : privateFiles) {
    if (IsWithin(path, settings_.catalog)) {
      error = std::string(option) + " " + path.string() + " lies inside the catalog, which every device downloads";
      return false;
    }
  }
  ManifestRules rules;
  if (settings_.rules && !ManifestRules::Load(*settings_.rules, rules, error)) return false;
  if (settings_.client && !CheckReadableFile("--client", *settings_.client, error)) return false;
  if (settings_.manual && !CheckReadableFile("--manual", *settings_.manual, error)) return false;
  std::filesystem::create_directories(settings_.logs, ec);
  if (ec || access(settings_.logs.c_str(), W_OK | X_OK) != 0) {
    error = "--logs " + settings_.logs.string() + ": not a folder the server can write in";
    return false;
  }

  context_ = std::make_unique<ServerContext>(settings_, std::move(rules));
  if (!context_->accounts.Load(error)) return false;
  if (context_->accounts.Count() == 0) LogMessage("no account yet: add one with add-account");

  // A list the tool would refuse as a whole is not served at all.
  const CatalogScan scan = context_->catalog.Scan();
  if (!scan.problems.empty()) {
    error = "the catalog " + settings_.catalog.string() + " holds files that cannot be published:";
    for (const std::string& problem : scan.problems) error += "\n  " + problem;
    return false;
  }
  if (scan.entries.empty()) {
    error = "the catalog " + settings_.catalog.string() + " holds no file; the tool refuses an empty update list";
    return false;
  }
  if (scan.entries.size() > kMaxListEntries) {
    error = "the catalog holds " + std::to_string(scan.entries.size()) + " files; one list carries at most " +
            std::to_string(kMaxListEntries);
    return false;
  }

  for (const CatalogEntry& entry : scan.entries) {
    // The tool takes a download of just "BF" for a failed one.
    if (entry.size == 0) LogMessage("warning: " + entry.publishedPath + " is empty; a card without it cannot get it");
  }

  InstallHandlers(http_, *context_);
  http_.set_logger(LogRequest);
  // A reply's head and body go out in separate writes; without this the
  // body of every small reply waits for the client's delayed ACK.
  http_.set_tcp_nodelay(true);
  // Every body is bounded: a log upload by the upload limit and a little
  // for the form around it, form bodies by httplib's own 8 KiB.
  http_.set_payload_max_length(static_cast<std::size_t>(settings_.maxUpload) + kMaxFormBody);

  int port = -1;
  if (settings_.port == 0) {
    port = http_.bind_to_any_port(settings_.listen);
  } else if (http_.bind_to_port(settings_.listen, settings_.port)) {
    port = settings_.port;
  }
  if (port <= 0) {
    error = "cannot listen on " + settings_.listen + " port " + std::to_string(settings_.port) + ": " +
            std::strerror(errno);
    return false;
  }
  context_->port = port;
  LogMessage("publishing " + std::to_string(scan.entries.size()) + " files from " + settings_.catalog.string() + ", " +
             std::to_string(context_->accounts.Count()) + " accounts; listening on " + settings_.listen + " port " +
             std::to_string(port));
  return true;
}

bool UpdateServer::Run() {
  running_ = true;
  if (stopRequested_ || !context_) {
    finished_ = true;
    return true;
  }
  const bool ok = http_.listen_after_bind();
  finished_ = true;
  return ok;
}

void UpdateServer::Stop() {
  stopRequested_ = true;
  // Run may be about to start listening; stopping takes effect only once
  // it does.
  while (running_ && !finished_) {
    http_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace jov_server
