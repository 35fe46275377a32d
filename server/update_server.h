// jov-update-server: the update server the tool talks to.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/accounts.h"
#include "server/catalog.h"
#include "server/log_store.h"
#include "server/login_throttle.h"
#include "server/server_settings.h"
#include "server/sessions.h"
#include "server/storage/storage.h"

namespace jov_server {

class HttpFront;

// What every request handler works with.
struct ServerContext {
  ServerContext(const ServerSettings& settings, ManifestRules rules, std::unique_ptr<Storage> storage);

  ServerSettings settings;
  // Shared with every other instance of the service.
  std::unique_ptr<Storage> storage;
  Catalog catalog;
  Accounts accounts;
  SessionStore sessions;
  LogStore logStore;
  LoginThrottle throttle;
  int port = 0;
  // "http://host:port" of a loopback-only server without --public-base.
  std::string listenBase;

  // The scheme, host and prefix of the addresses handed out: --public-base,
  // else the loopback address listened on. Never the request's Host header.
  std::string AddressBase() const { return settings.publicBase.empty() ? listenBase : settings.publicBase; }

  // The list sent last: sessions that got the same list share one copy.
  std::shared_ptr<const EntryList> SharedList(EntryList entries);

 private:
  std::mutex listMutex_;
  std::shared_ptr<const EntryList> lastList_;
};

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

  int Port() const { return context_ ? context_->port : 0; }

  // Serves until Stop is called; returns false when serving failed.
  bool Run();
  // Ends Run from any thread; safe before, during and after it.
  void Stop();

  ServerContext& Context() { return *context_; }
  HttpFront* Front() { return front_.get(); }

 private:
  ServerSettings settings_;
  std::unique_ptr<ServerContext> context_;
  std::unique_ptr<HttpFront> front_;
  int listenFd_ = -1;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::thread housekeeping_;
  bool stopRequested_ = false;
  bool running_ = false;
};

// Whether `address` (as given to --listen) is a loopback address only.
bool IsLoopbackAddress(const std::string& address);

}  // namespace jov_server
