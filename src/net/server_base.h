// UPDATE_SERVER_BASE: scheme and host (and port) of the update server, and
// the client version number the update check reports. They live in an
// object of their own so that a test build of the tool can point at a
// loopback server, or claim another version, without rebuilding the rest.
#pragma once

extern const char* const kUpdateServerBase;
extern const char* const kClientVersion;
