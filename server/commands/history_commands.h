// The maker's commands on history: check-store, which tells whether the
// database and the folders beside it agree (exit 0 they do, 1 they do not,
// 2 something could not be read), and retention show, set and run.
#pragma once

#include "server/commands/command_line.h"

namespace jov_server {

int RunCheckStore(const CommandLine& commandLine);
int RunRetentionCommand(const CommandLine& commandLine);

}  // namespace jov_server
