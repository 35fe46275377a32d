// UPDATE_SERVER_BASE: scheme and host (and port) of the update server. It
// lives in a library of its own so that a test build of the tool can point
// at a loopback server without rebuilding the rest.
#pragma once

extern const char* const kUpdateServerBase;
