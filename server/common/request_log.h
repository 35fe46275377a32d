// One line on standard error per request: time, peer, method, path, status,
// reply size, and a short note from the handler (the serial number, what
// was sent or why a request was refused). Never a password, a cookie or a
// query string. Everything a client sent is escaped so that it cannot
// forge fields or lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jov_server {

void LogRequest(const std::string& peer, const std::string& method, const std::string& path, int status,
                std::uint64_t size, const std::string& note);

// A line that belongs to no request (start, warnings, details of errors).
void LogMessage(const std::string& text);

// Turns the request lines off or on (the tests keep their output short).
void SetRequestLogging(bool on);
bool RequestLoggingOn();

// Client text for a log field: bytes outside printable ASCII, spaces,
// quotes and backslashes as \xHH, at most `limit` bytes of it.
std::string LogField(std::string_view text, std::size_t limit = 256);

// "serial=X" for a valid serial number, else serial="..." escaped.
std::string SerialForLog(std::string_view serial);

}  // namespace jov_server
