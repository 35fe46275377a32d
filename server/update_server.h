// jov-update-server: the update server the tool talks to.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/auth/service_secrets.h"

#include "server/routes/route_context.h"
#include "server/routes/router.h"
#include "server/server_settings.h"

namespace jov_server {

class HttpFront;
class StartingRouter;

class UpdateServer {
 public:
  explicit UpdateServer(ServerSettings settings);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Checks the settings, the catalog and the accounts, and binds the
  // listening socket. False with a message for the maker when something
  // is wrong; nothing is served then.
  bool Start(std::string& error);

  int Port() const { return port_; }

  // Serves until Stop is called; returns false when serving failed.
  bool Run();
  // Ends Run from any thread; safe before, during and after it.
  void Stop();

  // Once the database was reached (at Start, unless it was down then).
  ServerContext& Context() { return *context_; }
  HttpFront* Front() { return front_.get(); }

 private:
  bool MakeContext(std::unique_ptr<Storage> storage, std::string& error);
  // Hands the front the routes of the context made.
  void ServeContext();
  // Until the database is reached; false when the server stops first.
  bool WaitForDatabase();
  // Reads the secrets file again when it changed (a rotation), and says
  // the audit log's head when it moved.
  void WatchSecretsAndAuditHead();
  // Signs a new freshness document when the newest no longer holds.
  void KeepFreshnessRound();

  ServerSettings settings_;
  // Before the context and the front, which count into it.
  ServerMetrics metrics_{RouteNames()};
  ManifestRules rules_;
  int port_ = 0;
  std::string listenBase_;
  std::filesystem::path secretsFile_;
  std::string secretsSignature_;  // the file's inode, size and times when read
  std::shared_ptr<const ServiceSecrets> secrets_;
  std::string loggedAuditHead_;
  std::string loggedFreshnessProblem_;
  std::unique_ptr<ServerContext> context_;
  std::unique_ptr<StartingRouter> startingRouter_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpFront> front_;
  int listenFd_ = -1;
  std::mutex mutex_;
  std::condition_variable stopped_;
  // Waits for the database if need be, then sweeps what expired.
  std::thread background_;
  bool stopRequested_ = false;
  bool running_ = false;
};

// Whether `address` (as given to --listen) is a loopback address only.
bool IsLoopbackAddress(const std::string& address);

}  // namespace jov_server
