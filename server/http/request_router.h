// What the HTTP front asks of the routes above it: how a request's path
// is served (known before its body is read), and its reply. The front
// knows no route of its own; the server's wiring hands it the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "server/http/http_message.h"

namespace jov_server {

// What the front needs to know of a request before reading its body.
struct RouteTraits {
  bool exists = false;          // else 404
  bool methodFits = false;      // else 405
  std::uint64_t bodyLimit = 0;  // the largest body it reads
  // Its password check runs on the password threads, off the network's.
  bool checksPassword = false;
  // Its body is a multipart form, streamed to a FormReceiver part by part.
  bool streamsForm = false;
  // It reads or writes the database: it runs on the database's threads,
  // off the network's.
  bool usesDatabase = false;
  // Which of the routes' names its requests are counted under.
  std::size_t metricsRoute = 0;
};

// Takes a streamed form's parts as they arrive.
class FormReceiver {
 public:
  virtual ~FormReceiver() = default;
  // The reply when the request is refused before its body is read.
  virtual const std::optional<HttpReply>& Refusal() const = 0;
  // A piece of the part `key`, at `offset` in that part's value.
  virtual void PartData(std::string_view key, std::uint64_t offset, const char* data, std::size_t length) = 0;
  // `formRead` is false when the multipart form could not be parsed.
  virtual HttpReply Finish(bool formRead) = 0;
};

class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  virtual RouteTraits TraitsOf(const HttpRequest& request) const = 0;
  // For a route that checks a password: a refusal that needs no hash (a
  // throttled login, a serial that cannot be an account); none when the
  // password is to be checked.
  virtual std::optional<HttpReply> RefusedBeforeHash(const HttpRequest& request) = 0;
  // For a route that streams its form, once its head is in.
  virtual std::unique_ptr<FormReceiver> ReceiveForm(const HttpRequest& request) = 0;
  // Every other request, whole.
  virtual HttpReply Handle(const HttpRequest& request) = 0;
};

}  // namespace jov_server
