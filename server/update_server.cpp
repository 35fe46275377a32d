#include "server/update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/common/request_log.h"
#include "server/common/clock.h"
#include "server/history/retention_keeper.h"
#include "server/http/http_front.h"
#include "server/releases/freshness_keeper.h"
#include "server/releases/rollout_keeper.h"
#include "server/routes/starting_router.h"
#include "server/storage/audit_chain.h"

namespace jov_server {

namespace {

// What tells that a file was replaced or written: its inode, size and times.
std::string FileSignature(const std::filesystem::path& file) {
  struct stat info{};
  if (stat(file.c_str(), &info) != 0) return "";
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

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

// A listening socket on `address` and `port` (0: any free one); -1 with
// errno set when it cannot be made.
int ListenOn(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd >= 0 && (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 4096) != 0)) {
    const int saved = errno;
    close(fd);
    fd = -1;
    errno = saved;
  }
  freeaddrinfo(found);
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

constexpr std::chrono::seconds kHousekeepingPeriod{60};
constexpr std::chrono::seconds kRolloutPeriod{5};

// Whether the catalog's files make a list the tool takes; warns of files
// a card cannot get.
bool CheckCatalogScan(const std::filesystem::path& catalog, const CatalogScan& scan, std::string& error) {
  if (!scan.problems.empty()) {
    error = "the catalog " + catalog.string() + " holds files that cannot be published:";
    for (const std::string& problem : scan.problems) error += "\n  " + problem;
    return false;
  }
  if (scan.entries.empty()) {
    error = "the catalog " + catalog.string() + " holds no file; the tool refuses an empty update list";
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
  return true;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

UpdateServer::UpdateServer(ServerSettings settings) : settings_(std::move(settings)) {}

UpdateServer::~UpdateServer() {
  Stop();
  front_.reset();
  if (listenFd_ >= 0) close(listenFd_);
}

bool UpdateServer::Start(std::string& error) {
  std::error_code ec;
  // The addresses handed out must name this server as the devices reach
  // it; a request's Host header is the client's to choose.
  if (settings_.publicBase.empty() && !IsLoopbackAddress(settings_.listen)) {
    error = "--public-base http://HOST[:PORT] is needed when listening on " + settings_.listen +
            " (the addresses of the client and the manual are built from it)";
    return false;
  }
  // Releases come from the store; the catalog folder serves only without.
  const bool releases = settings_.store.has_value();
  const char* const publishedOption = releases ? "--store" : "--catalog";
  const std::filesystem::path published = releases ? *settings_.store : settings_.catalog;
  // The store is made by the first release; until then nothing is served.
  if (releases) std::filesystem::create_directories(published, ec);
  if (!std::filesystem::is_directory(published, ec)) {
    error = std::string(publishedOption) + " " + published.string() + ": not a folder";
    return false;
  }
  // What is published goes to devices: the accounts and other devices'
  // logs must not be there.
  const std::pair<const char*, std::filesystem::path> privateFiles[] = {{"--logs", settings_.logs},
                                                                        {"--database", settings_.database}};
  for (const auto& [option, path] : privateFiles) {
    if (!IsPostgresUrl(path.string()) && IsWithin(path, published)) {
      error = std::string(option) + " " + path.string() + " lies inside " + publishedOption + " " +
              published.string() + ", which devices download";
      return false;
    }
  }
  if (settings_.rules && !ManifestRules::Load(*settings_.rules, rules_, error)) return false;
  if (settings_.client && !CheckReadableFile("--client", *settings_.client, error)) return false;
  if (settings_.manual && !CheckReadableFile("--manual", *settings_.manual, error)) return false;
  std::filesystem::create_directories(settings_.logs, ec);
  if (ec || access(settings_.logs.c_str(), W_OK | X_OK) != 0) {
    error = "--logs " + settings_.logs.string() + ": not a folder the server can write in";
    return false;
  }

  secretsFile_ = FindSecretsFile(settings_.secrets).file;
  std::optional<ServiceSecrets> secrets = OpenSecrets(settings_.secrets, error);
  if (!secrets) return false;
  secrets_ = std::make_shared<const ServiceSecrets>(std::move(*secrets));
  secretsSignature_ = FileSignature(secretsFile_);

  std::unique_ptr<Storage> storage = OpenStorage(settings_.database, error);
  if (!storage && !IsPostgresUrl(settings_.database)) return false;
  if (storage && !MakeContext(std::move(storage), error)) return false;
  if (!context_) {
    // A database server may come up after the service: the instance answers
    // 503 (its health check too) and keeps trying.
    LogMessage("cannot reach the database yet (" + error + "); answering 503 and trying again");
    error.clear();
  }

  // A list the tool would refuse as a whole is not served at all (a
  // release was checked when it was made).
  std::size_t catalogFiles = 0;
  if (!releases) {
    Catalog waitingCatalog(settings_.catalog, rules_);
    const CatalogScan scan = context_ ? context_->catalog.Scan() : waitingCatalog.Scan();
    if (!CheckCatalogScan(settings_.catalog, scan, error)) return false;
    catalogFiles = scan.entries.size();
  }

  listenFd_ = ListenOn(settings_.listen, settings_.port);
  const int port = listenFd_ < 0 ? -1 : PortOf(listenFd_);
  if (port <= 0) {
    error = "cannot listen on " + settings_.listen + " port " + std::to_string(settings_.port) + ": " +
            std::strerror(errno);
    return false;
  }
  port_ = port;
  const bool v6 = settings_.listen.find(':') != std::string::npos;
  listenBase_ = "http://" + (v6 ? "[" + settings_.listen + "]" : settings_.listen) + ":" + std::to_string(port);
  startingRouter_ = std::make_unique<StartingRouter>(settings_);
  front_ = std::make_unique<HttpFront>(settings_, *startingRouter_, metrics_);
  if (context_) ServeContext();
  const std::string what = releases ? "the releases in " + settings_.store->string()
                                    : std::to_string(catalogFiles) + " files from " + settings_.catalog.string();
  LogMessage("publishing " + what + "; listening on " + settings_.listen + " port " + std::to_string(port));
  return true;
}

bool UpdateServer::MakeContext(std::unique_ptr<Storage> storage, std::string& error) {
  const std::optional<std::uint64_t> accountCount = storage->AccountCount();
  if (!accountCount) {
    error = "cannot read the accounts: " + storage->LastError();
    return false;
  }
  LogMessage(std::to_string(*accountCount) + " accounts in " + std::string(storage->Kind()));
  if (*accountCount == 0) LogMessage("no account yet: add one with add-account");
  storage->UseAuditKeys(secrets_);
  if (!storage->AnchorAuditKey(error)) return false;
  auto context = std::make_unique<ServerContext>(settings_, rules_, std::move(storage), metrics_);
  context->secrets.Set(secrets_);
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
  return true;
}

void UpdateServer::ServeContext() {
  context_->port = port_;
  context_->listenBase = listenBase_;
  router_ = std::make_unique<Router>(*context_);
  front_->SetRouter(*router_);
}

bool UpdateServer::WaitForDatabase() {
  std::chrono::seconds pause{1};
  std::unique_lock lock(mutex_);
  while (!context_) {
    if (stopped_.wait_for(lock, pause, [this] { return stopRequested_; })) return false;
    lock.unlock();
    std::string error;
    std::unique_ptr<Storage> storage = OpenStorage(settings_.database, error);
    if (storage && MakeContext(std::move(storage), error)) {
      ServeContext();
      LogMessage("the database is reachable: serving");
    } else {
      LogMessage("cannot reach the database yet (" + error + "); trying again");
      pause = std::min(pause * 2, std::chrono::seconds(30));
    }
    lock.lock();
  }
  return true;
}

void UpdateServer::WatchSecretsAndAuditHead() {
  const std::string signature = FileSignature(secretsFile_);
  if (signature != secretsSignature_) {
    std::string error;
    std::optional<ServiceSecrets> secrets = ServiceSecrets::Load(secretsFile_, error);
    if (!secrets) {
      LogMessage("the secrets file changed and cannot be read; keeping the keys read before: " + error);
    } else {
      secretsSignature_ = signature;
      secrets_ = std::make_shared<const ServiceSecrets>(std::move(*secrets));
      context_->storage->UseAuditKeys(secrets_);
      context_->secrets.Set(secrets_);
      if (!context_->storage->AnchorAuditKey(error)) LogMessage(error);
      LogMessage("read the secrets file again: console key " + std::to_string(secrets_->CurrentConsoleKey().id) +
                 " signs, audit key " + std::to_string(secrets_->CurrentAuditKey().id) + " authenticates");
    }
  }
  // The line an operator's log keeping holds on to: `audit verify --head`
  // checks a head recorded earlier.
  if (const std::optional<AuditHead> head = context_->storage->CurrentAuditHead()) {
    const std::string text = AuditHeadText(*head);
    if (text != loggedAuditHead_) {
      loggedAuditHead_ = text;
      LogMessage("audit log head " + text);
    }
  }
}

void UpdateServer::KeepFreshnessRound() {
  const std::shared_ptr<const ServiceSecrets> secrets = context_->secrets.Get();
  const KeptFreshness kept =
      KeepFreshness(*context_->storage, secrets.get(), UnixSeconds(), context_->settings.freshnessDays);
  if (kept.made) LogMessage("freshness document " + std::to_string(kept.newest->version) + " made");
  // Why nothing is signed is said once, not every round.
  const std::string problem = kept.state == FreshnessState::kNoRoot ? "" : kept.problem;
  if (problem != loggedFreshnessProblem_ && !problem.empty()) LogMessage("freshness: " + problem);
  loggedFreshnessProblem_ = problem;
}

bool UpdateServer::Run() {
  {
    std::lock_guard lock(mutex_);
    if (stopRequested_ || !front_ || listenFd_ < 0) return true;
    running_ = true;
  }
  std::string error;
  const int fd = listenFd_;
  listenFd_ = -1;  // the front owns it now
  // The health answer is known before the first request comes.
  if (context_) {
    context_->storageWatch.Start();
    context_->logStoreWatch.Start();
  }
  const bool started = front_->Start(fd, error);
  if (!started) LogMessage(error);
  if (started) {
    background_ = std::thread([this] {
      if (!WaitForDatabase()) return;
      context_->storageWatch.Start();  // already running unless the database came late
      context_->logStoreWatch.Start();
      WatchSecretsAndAuditHead();
      // The day's retention run, on a thread of its own: it may take
      // minutes, in batches.
      RetentionPlaces places;
      places.logs = settings_.logs;
      // A store this instance may not write (the unit mounts it
      // read-only) is pruned by `retention run --store` instead.
      if (settings_.store && access(settings_.store->c_str(), W_OK) == 0) places.store = settings_.store;
      RetentionKeeper retention(*context_->storage, [this] { return context_->secrets.Get(); }, places);
      retention.Start();
      // Every instance sweeps what expired and judges the rollouts (an
      // update that never reported fails its rollout's gate after a
      // while); both are idempotent.
      std::unique_lock wait(mutex_);
      auto lastSweep = std::chrono::steady_clock::now();
      while (!stopped_.wait_for(wait, kRolloutPeriod, [this] { return stopRequested_; })) {
        wait.unlock();
        if (context_->releases) {
          JudgeRollouts(*context_->storage, UnixSeconds());
          KeepFreshnessRound();
        }
        WatchSecretsAndAuditHead();
        if (std::chrono::steady_clock::now() - lastSweep >= kHousekeepingPeriod) {
          lastSweep = std::chrono::steady_clock::now();
          context_->sessions.DropExpired();
          context_->throttle.Forget();
        }
        wait.lock();
      }
    });
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopRequested_; });
  }
  if (background_.joinable()) background_.join();
  front_->Stop();
  if (context_) {
    context_->storageWatch.Stop();
    context_->logStoreWatch.Stop();
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  return started;
}

void UpdateServer::Stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  stopped_.notify_all();
}

}  // namespace jov_server
