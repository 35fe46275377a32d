// The platform files' share of the temporary names (see file_write.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A fresh temporary name (no folder) for a file this process writes.
std::string NewTemporaryName(std::uint32_t processId);

}  // namespace platform
