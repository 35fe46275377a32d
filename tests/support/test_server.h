// A real HTTP server on 127.0.0.1 for the tests: records every request and
// answers from handlers the test installs per path.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content;
  std::string contentType;  // of the part, empty when it names none
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string cookie;     // the Cookie header, empty when none
  std::string userAgent;
  httplib::Headers headers;  // every header field, names without case
  std::vector<RecordedPart> parts;  // multipart form parts, in order
};

class TestServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  // Listens on an ephemeral port, or on `port` when it is not 0.
  explicit TestServer(int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Handler for every request to `path` (any method). Unknown paths get 404.
  void On(const std::string& path, Handler handler);

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // A handler that answers `body` with `status`.
  static Handler Reply(std::string body, int status = 200,
                       std::string contentType = "application/octet-stream");

 private:
  void Handle(RecordedRequest record, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

// Makes every request of the code under test go to `server`.
void PointRequestsAt(const TestServer& server);

// A URL on which nothing listens.
std::string UnusedLocalBase();

}  // namespace testing_support
