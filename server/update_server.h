// jov-update-server: the update server the tool talks to, on cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/accounts.h"
#include "server/catalog.h"
#include "server/log_store.h"
#include "server/server_settings.h"
#include "server/sessions.h"

namespace jov_server {

// What every request handler works with.
struct ServerContext {
  explicit ServerContext(const ServerSettings& settings, ManifestRules rules);

  ServerSettings settings;
  Catalog catalog;
  Accounts accounts;
  SessionStore sessions;
  LogStore logStore;
  int port = 0;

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

 private:
  ServerSettings settings_;
  std::unique_ptr<ServerContext> context_;
  httplib::Server http_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace jov_server
