// A bare HTTP responder on 127.0.0.1 for faults an HTTP library will not
// produce on purpose, such as a connection dropped while the client is
// still sending its request. One request per connection; every reply is
// the exact bytes a test scripts.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RawRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers
  std::string body;  // as much of it as was read
};

class RawResponder {
 public:
  // Gives the reply's bytes for a request read in full.
  using Script = std::function<std::string(const RawRequest&)>;

  explicit RawResponder(Script script);
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  // Requests to `path` are cut off: the connection is closed after `bytes`
  // bytes of their body have arrived, without a reply.
  void DropWhileReceiving(const std::string& path, std::size_t bytes);

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() const;

 private:
  void Serve();
  void Answer(int connection);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> drops_;
  std::vector<RawRequest> requests_;
};

// A complete reply with `body`; the connection closes after it.
std::string RawReply(const std::string& body, int status = 200);

}  // namespace testing_support
