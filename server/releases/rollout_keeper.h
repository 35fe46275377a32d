// Moves the rollouts on: judges each running rollout by its outcomes and
// writes the step (next wave, done, halted), compare-and-set, so that
// every instance may judge at once and each step happens once.
#pragma once

#include <cstdint>

#include "server/storage/storage.h"

namespace jov_server {

// False when the database could not be read or written.
bool JudgeRollouts(Storage& storage, std::int64_t now);

}  // namespace jov_server
