// A raw TCP client on loopback for the attack tests: it sends exactly the
// bytes given, from a chosen 127.0.0.x address, and reads what comes back
// within a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace server_testing {

class RawClient {
 public:
  RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd watch{fd_, POLLOUT, 0};
      if (poll(&watch, 1, 2000) <= 0) return false;
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // What arrives within `limit`, or until the server closes (`closed`).
  std::string Read(std::chrono::milliseconds limit, bool* closed = nullptr, std::size_t keep = 1 << 20) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed != nullptr) *closed = false;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return got;  // at 0 it still looks once
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) return got;  // nothing more within the limit
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return got;
      }
      total_ += static_cast<std::size_t>(n);
      if (got.size() < keep) got.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), keep - got.size()));
    }
  }

  // What arrives until the reply's head is in (and perhaps a little of its
  // body), within `limit`: the rest stays unread, so a streamed reply
  // waits for this client.
  std::string ReadHead(std::chrono::milliseconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd watch{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total_ += static_cast<std::size_t>(n);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Bytes received in all, kept or not.
  std::size_t Total() const { return total_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::size_t total_ = 0;
};

// The status of the first reply in `text`, or 0.
inline int StatusOf(const std::string& text) {
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 && text.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
  return std::atoi(text.c_str() + 9);
}

}  // namespace server_testing
