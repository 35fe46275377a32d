// secrets init and secrets rotate: the service's secrets file, made and
// changed away from the database. Exit codes: 0 done, 1 failed.
#pragma once

#include "server/commands/command_line.h"

namespace jov_server {

int RunSecretsCommand(const CommandLine& commandLine);

}  // namespace jov_server
