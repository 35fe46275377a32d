/*
 * Finds headers and fields by linear scan and builds text replies; an absent name and an empty
 * value both give an empty string.
 */
#include "server/http/http_message.h"

#include <strings.h>

namespace jov_server {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Without the size test, a longer key that starts with the name would match.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

HttpReply TextReply(int status, std::string text, std::string note) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(text);
  reply.note = std::move(note);
  return reply;
}

}  // namespace jov_server
