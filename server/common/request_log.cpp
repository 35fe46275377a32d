/*
 * Builds each line in full from escaped parts and writes it to standard error under one mutex, so
 * lines from different threads do not mix. Fields from the client go through LogField, which
 * leaves only visible ASCII, and the server's own notes and messages through the milder Printable.
 */
#include "server/common/request_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "server/common/clock.h"
#include "server/common/hex.h"
#include "server/common/serial_number.h"

namespace jov_server {

namespace {

std::mutex g_outputMutex;
// Read by LogRequest without the mutex, hence atomic; LogMessage ignores it.
std::atomic<bool> g_requestLogging{true};

std::string Timestamp() { return UtcText(UnixSeconds(), "%Y-%m-%dT%H:%M:%SZ"); }

// A byte as "\xHH".
void AppendEscaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out.push_back(HexDigit(byte >> 4));
  out.push_back(HexDigit(byte));
}

// Keeps a server-made text on one line and free of terminal control bytes.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 in the server's texts stays readable.
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string LogField(std::string_view text, std::size_t limit) {
  std::string out;
  // The limit counts bytes of input, not of output: 64 escaped bytes fill 256 characters, and
  // "..." is added if the text was longer.
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A space would split the field and a quote would end a quoted one; the backslash is escaped
    // so that client text cannot imitate an escape.
    if (byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
      AppendEscaped(out, byte);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  if (shown < text.size()) out += "...";
  return out;
}

std::string SerialForLog(std::string_view serial) {
  // A valid serial holds no space, quote or backslash, so it needs neither quotes nor escapes.
  if (IsValidSerial(serial)) return "serial=" + std::string(serial);
  return "serial=\"" + LogField(serial, 64) + "\"";
}

void LogRequest(const std::string& peer, const std::string& method, const std::string& path, int status,
                std::uint64_t size, const std::string& note) {
  if (!g_requestLogging.load()) return;
  // The line is put together before the lock is taken, so other threads wait only for the write.
  const std::string line = Timestamp() + " " + LogField(peer, 64) + " " + LogField(method, 16) + " " +
                           LogField(path, 256) + " " + std::to_string(status) + " " + std::to_string(size) +
                           (note.empty() ? "" : " " + Printable(note));
  std::lock_guard lock(g_outputMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void LogMessage(const std::string& text) {
  std::lock_guard lock(g_outputMutex);
  std::fprintf(stderr, "%s jov-update-server: %s\n", Timestamp().c_str(), Printable(text).c_str());
}

void SetRequestLogging(bool on) { g_requestLogging.store(on); }
bool RequestLoggingOn() { return g_requestLogging.load(); }

}  // namespace jov_server
