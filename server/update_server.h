// jov-update-server: the update server the tool talks to.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/routes/route_context.h"
#include "server/routes/router.h"
#include "server/server_settings.h"

namespace jov_server {

class HttpFront;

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
  std::unique_ptr<Router> router_;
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
