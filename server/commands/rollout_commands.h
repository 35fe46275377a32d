// The maker's commands on staged rollouts: start one, pause, resume or
// abort it, and see how each wave fares. Exit codes: 0 done, 1 failed.
#pragma once

#include "server/commands/command_line.h"
#include "server/storage/storage.h"

namespace jov_server {

int RunRolloutCommand(Storage& storage, const CommandLine& commandLine);

}  // namespace jov_server
