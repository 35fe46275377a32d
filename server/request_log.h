// One line on standard error per request: time, peer, method, path, status,
// reply size, and a short note from the handler (the serial number, what
// was sent or why a request was refused). Never a password, a cookie or a
// query string.
#pragma once

#include <httplib.h>

#include <string>

namespace jov_server {

// Handlers call this while they answer `request`; the note goes into that
// request's line.
void NoteRequest(const httplib::Request& request, std::string note);

// The logger to install on the server.
void LogRequest(const httplib::Request& request, const httplib::Response& response);

// A line that belongs to no request (start, warnings).
void LogMessage(const std::string& text);

// Turns the request lines off or on (the tests keep their output short).
void SetRequestLogging(bool on);

}  // namespace jov_server
