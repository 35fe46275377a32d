// The HTTP side of the server, on libmicrohttpd: an epoll thread pool that
// holds thousands of connections without a thread each, with a cap of
// connections in all and per client address, a bound on each connection's
// memory (and so on the request head), and deadlines. It checks each
// request's framing and bounds its body per route before handing it to
// the routes (a RequestRouter), runs the password checks and the
// database's work on pools of their own, so that a slow database never
// holds up a network thread, and streams replies from their files or, piece
// by piece, from the bodies made while they are sent (StreamedBody).
#pragma once

#include <memory>
#include <string>

#include "server/http/connection_watchdog.h"
#include "server/http/job_pool.h"

struct MHD_Daemon;

namespace jov_server {

class RequestRouter;
class ServerMetrics;
struct ServerSettings;

class HttpFront {
 public:
  // All three outlive the front; `metrics` counts every reply and the
  // pools' queues.
  HttpFront(const ServerSettings& settings, RequestRouter& router, ServerMetrics& metrics);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Serves the bound, listening socket `listenFd` (taken over), or with -1
  // only the connections given to AddConnection.
  bool Start(int listenFd, std::string& error);
  // Finishes the waiting jobs, then closes every connection.
  void Stop();

  // The routes of the requests that begin from now on; `router` outlives
  // the front too.
  void SetRouter(RequestRouter& router);

  // Serves an already connected socket (taken over) as if it came from
  // the IPv4 address `peer`.
  bool AddConnection(int fd, const char* peer);

  ConnectionWatchdog& Watchdog() { return *watchdog_; }

 private:
  const ServerSettings& settings_;
  RequestRouter* router_;
  ServerMetrics& metrics_;
  std::unique_ptr<ConnectionWatchdog> watchdog_;
  std::unique_ptr<JobPool> databaseJobs_;
  std::unique_ptr<JobPool> passwords_;
  std::unique_ptr<JobPool> streams_;  // the pieces of streamed replies
  std::shared_ptr<void> callbacks_;  // what the library's callbacks are given
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace jov_server
