// How long any one step of the database may take before the request that
// waits for it is answered 503: getting a connection, connecting, each
// statement, a lock held by another process. Set here, once.
#pragma once

#include <chrono>

namespace jov_server {

inline constexpr std::chrono::seconds kDatabaseDeadline{3};

}  // namespace jov_server
