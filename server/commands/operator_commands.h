// The maker's commands on operators, API tokens and the audit log, and the audit
// entry every command that changes something writes. Exit codes: 0 done,
// 1 failed (audit verify: 1 when the chain is broken).
#pragma once

#include <string>

#include "server/commands/command_line.h"
#include "server/fleet/fleet_actions.h"
#include "server/storage/storage.h"

namespace jov_server {

// Who runs a command: the system user.
Actor CommandLineActor();

// An entry for a change made from the command line: the actor is the
// system user running it, the time now.
AuditEntry CommandLineEntry(std::string action, std::string target, std::string before = {},
                            std::string after = {});

// operator add (its password is read by the caller), remove, list; audit
// verify, list, export; token create (which prints the token), revoke,
// list.
int AddOperator(Storage& storage, const CommandLine& commandLine, const std::string& password);
// token create without the printing: `token` gets the token made.
int CreateApiToken(Storage& storage, const CommandLine& commandLine, std::string& token);
int RunOperatorCommand(Storage& storage, const CommandLine& commandLine);
// audit verify --archive FILE...: each file on its own, without a database.
int VerifyAuditArchives(const CommandLine& commandLine);

}  // namespace jov_server
