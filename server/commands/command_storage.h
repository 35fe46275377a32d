// The database as a command opens it: a command that changes something
// also reads the service's secrets file, so that its audit entry is
// authenticated with the service's audit key; one that only reads needs
// no secrets.
#pragma once

#include <memory>

#include "server/commands/command_line.h"
#include "server/storage/storage.h"

namespace jov_server {

bool CommandChangesThings(Command command);

// The storage, or none after saying why on standard error.
std::unique_ptr<Storage> OpenCommandStorage(const CommandLine& commandLine);

}  // namespace jov_server
