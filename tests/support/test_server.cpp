/*
 * Runs an httplib server on a thread of its own and sends GET and POST requests through one path:
 * copy the request into a RecordedRequest, store it, then call the handler installed for its path
 * or answer 404. Handlers run on the server's threads, while the test installs them and reads the
 * records from its own, so both collections are guarded by mutex_. Whatever a handler captures
 * must outlive the server or be held by value.
 */
#include "support/test_server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "net/server_requests.h"
#include "support/test_seams.h"

namespace testing_support {

namespace {

// Winsock works only after WSAStartup; the server may come before libcurl
// has done it.
void StartSockets() {
#ifdef _WIN32
  // A function-local static is initialised once even when several threads arrive together, so
  // WSAStartup runs a single time per process.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

RecordedRequest Record(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.body = request.body;
  record.contentType = request.get_header_value("Content-Type");
  record.cookie = request.get_header_value("Cookie");
  record.userAgent = request.get_header_value("User-Agent");
  record.headers = request.headers;
  return record;
}

}  // namespace

TestServer::TestServer(int port) {
  StartSockets();
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Handle(Record(request), response);
  });
  // A content reader sees the multipart parts in the order of the wire.
  server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
    RecordedRequest record = Record(request);
    if (request.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            // Called at the start of each part, with the content still empty. The second callback
            // may then run several times for one part and appends to the newest entry.
            record.parts.push_back({part.name, part.filename, {}, part.content_type});
            return true;
          },
          [&](const char* data, std::size_t length) {
            record.parts.back().content.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t length) {
        // With a content reader the library leaves request.body unfilled, so the body is gathered
        // here piece by piece.
        record.body.append(data, length);
        return true;
      });
    }
    Handle(std::move(record), response);
  });
  server_.set_tcp_nodelay(true);  // small replies not held back by Nagle
#ifndef _WIN32
  // The fixed end-to-end port is taken next by the real update server,
  // which binds with SO_REUSEADDR; a listener with SO_REUSEPORT alone (the
  // library's default) leaves connections in TIME_WAIT that refuse it, and
  // the server's own leave ones that refuse SO_REUSEPORT alone.
  server_.set_socket_options([](socket_t socket) {
    // Runs on the socket before it is bound, which is when these options count.
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
#endif
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  // Covers both ways of binding, as a failure gives -1 in either.
  if (port_ <= 0) throw std::runtime_error("test server cannot listen");
  // The port is bound before the thread starts, so port_ is final by now. Waiting for is_running
  // makes sure that the first request, and a stop in the destructor that follows at once, meet a
  // running server.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  // Makes listen_after_bind return, without which the join would wait forever.
  server_.stop();
  thread_.join();
}

void TestServer::On(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // Requests takes the lock and returns a copy, so the filtering runs without holding it.
  for (auto& request : Requests()) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

TestServer::Handler TestServer::Reply(std::string body, int status, std::string contentType) {
  // The handler owns its body and type and copies them into each response, so it can answer any
  // number of requests.
  return [body = std::move(body), status, contentType = std::move(contentType)](const RecordedRequest&,
                                                                                 httplib::Response& response) {
    response.status = status;
    response.set_content(body, contentType);
  };
}

void TestServer::Handle(RecordedRequest record, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Stored before the handler runs, also for paths that get a 404, so a client that has its
    // reply can rely on the record being there.
    requests_.push_back(record);
    const auto found = handlers_.find(record.path);
    // The handler is copied out and called after the lock is released. It may therefore call On or
    // Requests itself, and a slow one does not hold up other requests.
    if (found != handlers_.end()) handler = found->second;
  }
  if (handler) {
    handler(record, response);
  } else {
    response.status = 404;
    response.set_content("not found", "text/plain");
  }
}

void PointRequestsAt(const TestServer& server) { server_requests_testing::SetServerBase(server.Base()); }

std::string UnusedLocalBase() {
  // Bind a port and close it again without listening: connections to it
  // are refused.
  StartSockets();
#ifdef _WIN32
  using Socket = SOCKET;
  const auto valid = [](Socket s) { return s != INVALID_SOCKET; };
  const auto close = [](Socket s) { closesocket(s); };
  using socklen_t = int;
#else
  using Socket = int;
  const auto valid = [](Socket s) { return s >= 0; };
#endif
  const Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 in the address, so the system picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Used when no socket could be bound.
  int port = 1;
  if (valid(fd) && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (valid(fd)) close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace testing_support
