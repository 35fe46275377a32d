// The 'C' reply of the update check: "Client Update: http://<rest>",
// announcing a newer client and where to fetch it.
#pragma once

#include <cstddef>
#include <string>

// True when the reply's first 22 bytes are "Client Update: http://"
// (byte for byte). `address` then receives the new client's address: the
// reply from offset 15 (its "http://") to its end or to a NUL before that.
// Nothing past `length` is read; `address` is left alone on false.
bool ParseClientAnnouncement(const char* reply, std::size_t length, std::string* address);
