// The service's half of signed releases: root add imports the maker's
// root documents; release document, release signatures and release sign
// bring a release's document to its threshold of release signatures.
// Exit codes: 0 done, 1 failed.
#pragma once

#include "server/commands/command_line.h"
#include "server/storage/storage.h"

namespace jov_server {

int RunSigningCommand(Storage& storage, const CommandLine& commandLine);

}  // namespace jov_server
