// The HTTP side of the server, on libmicrohttpd: an epoll thread pool that
// holds thousands of connections without a thread each, with a cap of
// connections in all and per client address, a bound on each connection's
// memory (and so on the request head), and deadlines. It checks each
// request's framing and bounds its body per route before handing it to
// the routes (a RequestRouter), runs the password checks on their own pool, and streams
// replies from their files.
#pragma once

#include <memory>
#include <string>

#include "server/http/connection_watchdog.h"
#include "server/http/password_pool.h"

struct MHD_Daemon;

namespace jov_server {

class RequestRouter;
struct ServerSettings;

class HttpFront {
 public:
  // Both outlive the front.
  HttpFront(const ServerSettings& settings, RequestRouter& router);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Serves the bound, listening socket `listenFd` (taken over), or with -1
  // only the connections given to AddConnection.
  bool Start(int listenFd, std::string& error);
  // Finishes the waiting password checks, then closes every connection.
  void Stop();

  // Serves an already connected socket (taken over) as if it came from
  // the IPv4 address `peer`.
  bool AddConnection(int fd, const char* peer);

  ConnectionWatchdog& Watchdog() { return *watchdog_; }

 private:
  const ServerSettings& settings_;
  RequestRouter& router_;
  std::unique_ptr<ConnectionWatchdog> watchdog_;
  std::unique_ptr<PasswordPool> passwords_;
  std::shared_ptr<void> callbacks_;  // what the library's callbacks are given
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace jov_server
