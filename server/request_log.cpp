#include "server/request_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace jov_server {

namespace {

std::mutex g_outputMutex;
std::atomic<bool> g_requestLogging{true};

// The note of the request this thread is answering. httplib runs a request's
// handler and its logger on the same worker thread; the request's address
// tells a note from a stale one of an earlier request.
thread_local const httplib::Request* t_notedRequest = nullptr;
thread_local std::string t_note;

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Keeps a logged text on one line and free of terminal control bytes.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void NoteRequest(const httplib::Request& request, std::string note) {
  t_notedRequest = &request;
  t_note = std::move(note);
}

void LogRequest(const httplib::Request& request, const httplib::Response& response) {
  std::string note;
  if (t_notedRequest == &request) note = std::move(t_note);
  t_notedRequest = nullptr;
  t_note.clear();
  if (!g_requestLogging.load()) return;

  // A streamed reply has no body here; its length header tells its size.
  std::string size = std::to_string(response.body.size());
  if (response.body.empty() && response.has_header("Content-Length"))
    size = response.get_header_value("Content-Length");

  const std::string line = Timestamp() + " " + Printable(request.remote_addr) + " " + Printable(request.method) + " " +
                           Printable(request.path) + " " + std::to_string(response.status) + " " + size +
                           (note.empty() ? "" : " " + Printable(note));
  std::lock_guard lock(g_outputMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void LogMessage(const std::string& text) {
  std::lock_guard lock(g_outputMutex);
  std::fprintf(stderr, "%s jov-update-server: %s\n", Timestamp().c_str(), Printable(text).c_str());
}

void SetRequestLogging(bool on) { g_requestLogging.store(on); }

}  // namespace jov_server
