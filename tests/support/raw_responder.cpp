/*
 * Listens on a loopback socket and serves it from one thread, one connection after another. For
 * each connection the head is read first, then as much of the body as Content-Length or a drop
 * entry asks for; the request is recorded, and then the connection is either reset or sent the
 * bytes script_ returns. The test's thread and the serving thread share drops_ and requests_ under
 * mutex_. A drop is looked up once the head is in, so it must be set before the request is made.
 */
#include "support/raw_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {

namespace {

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into an error return instead of a SIGPIPE, which would end the test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The value of header `name` (lower case) in `head`, or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // The 3 counts the CR, LF and colon around the name. For "GET / HTTP/1.1\r\nHost: a\r\n" and
  // "host", at is 14 and start is 21, the space before "a". Lowering keeps the length, so offsets
  // found in lower fit head.
  std::size_t start = at + name.size() + 3;
  const std::size_t end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') ++start;
  return head.substr(start, end - start);
}

}  // namespace

RawResponder::RawResponder(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("raw responder cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawResponder::~RawResponder() {
  shutdown(listener_, SHUT_RDWR);  // wakes the accept
  // Joined before the close, so that Serve cannot accept on a descriptor number that has been
  // given out again.
  thread_.join();
  close(listener_);
}

void RawResponder::DropWhileReceiving(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  drops_[path] = bytes;
}

std::vector<RawRequest> RawResponder::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawResponder::Serve() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // A client that stops sending must not hold the test.
    timeval timeout{10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Answer(connection);
    close(connection);
  }
}

void RawResponder::Answer(int connection) {
  RawRequest request;
  std::string received;
  char buffer[16 * 1024];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps the line end of the last header, because HeaderValue needs one after every value.
  request.head = received.substr(0, headEnd + 2);
  request.body = received.substr(headEnd + 4);
  const std::size_t space = request.head.find(' ');
  request.method = request.head.substr(0, space);
  request.path = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);

  std::size_t wanted = 0;
  try {
    // A missing or unreadable length throws and leaves wanted at 0, so no more is read than came
    // with the head.
    wanted = std::stoull(HeaderValue(request.head, "content-length"));
  } catch (const std::exception&) {
  }
  bool drop = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = drops_.find(request.path);
    if (found != drops_.end()) {
      drop = true;
      // With a Content-Length of 1000 and a drop at 100, reading stops at 100 and the rest stays
      // unread.
      wanted = std::min(wanted, found->second);
    }
  }
  if (HeaderValue(request.head, "expect") == "100-continue") SendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
  while (request.body.size() < wanted) {
    const ssize_t n = recv(connection, buffer, std::min(sizeof buffer, wanted - request.body.size()), 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a test that has its reply also finds the request.
    requests_.push_back(request);
  }
  if (drop) {
    // Unread bytes make the close a reset, as a broken link would.
    linger hard{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return;
  }
  SendAll(connection, script_(request));
}

std::string RawReply(const std::string& body, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace testing_support
