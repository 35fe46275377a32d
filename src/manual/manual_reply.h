// The server's answer to the manual query: "PDF AT: <url>".
#pragma once

#include <cstddef>
#include <cstdint>

// Where the manual's URL starts in the reply: the "h" of "http://".
inline constexpr std::size_t kManualUrlOffset = 8;

// True when the reply (its `length` bytes) is at least 2 bytes long and
// begins with "PDF AT: http://"; nothing past `length` is read.
bool IsManualReply(const char* reply, std::int32_t length);
