// A request as the handlers see it and the reply they give, free of the
// HTTP library: the front fills in the one and sends the other.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded, without the query
  std::string peer;  // the client's address
  bool overTls = false;  // the client's connection was TLS (ended by a trusted proxy)
  HeaderList headers;
  // The query's and then the form body's fields, decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The first header or field of that name (header names ignore case).
  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

// An open file the reply's body comes from; closed with the last reply
// that uses it.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

// A reply body made while it is sent, for bodies too large to hold whole
// (an export of the audit log, a device's logs as one archive): each call
// makes the next piece, of bounded size, so the memory a transfer holds
// does not grow with the body. The front calls it on threads of its own,
// off the network's, one call at a time, only when the bytes made before
// have been sent, so a client that reads slowly makes it wait, not grow.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // Puts the next piece into `piece` (empty before), and sets `last` with
  // the final one. False when the body cannot be completed: the transfer
  // is then broken off, never ended as if it were whole.
  virtual bool Next(std::string& piece, bool& last) = 0;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  // The whole body, or the bytes sent before the file's when there is one.
  std::string body;
  // A body shared with others and never changed (a release's list, 8 MiB
  // for 30,000 files), sent as it is instead of `body`, without a copy.
  std::shared_ptr<const std::string> sharedBody;
  HeaderList headers;
  std::shared_ptr<OpenFile> file;
  // Sent after `body` instead of a file, chunked, its length unknown until
  // its end. A HEAD request's reply may hold one: it is never called then.
  std::shared_ptr<StreamedBody> stream;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;
  // Ends the connection after the reply: the rest of the request may still
  // be on it, unread.
  bool close = false;
  // For the request log: the serial number, what was sent or why not.
  std::string note;

  std::uint64_t Size() const {
    return (sharedBody ? sharedBody->size() : body.size()) + (file ? fileLength : 0);
  }
};

HttpReply TextReply(int status, std::string text, std::string note = {});

}  // namespace jov_server
