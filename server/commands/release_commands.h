// The maker's commands on releases, groups, tags and pins: each opens the
// database, does its one thing and prints what it did (or why not) for a
// person at a terminal. Exit codes: 0 done, 1 failed.
#pragma once

#include "server/commands/command_line.h"
#include "server/storage/storage.h"

namespace jov_server {

int RunReleaseCommand(const CommandLine& commandLine);

// Prints why a command failed, as every command does; 1.
int CommandFailed(const std::string& message);

// Sets the tags of add-account and tag; false with a message printed.
bool ApplyTags(Storage& storage, const CommandLine& commandLine);


}  // namespace jov_server
