/*
 * Opens the database for a command and, when that command is one that changes things, attaches the
 * audit keys before anyone can use it. The choice rests on a fixed list of commands; for those on
 * it the secrets file is read and its key anchored. When a step fails, the reason goes to standard
 * error and the caller gets a null pointer.
 */
#include "server/commands/command_storage.h"

#include <cstdio>

#include "server/auth/service_secrets.h"

namespace jov_server {

// A new command that writes must be listed here: one that falls to the default gets its storage
// without audit keys.
bool CommandChangesThings(Command command) {
  switch (command) {
    case Command::kAddAccount:
    case Command::kImportAccounts:
    case Command::kSetAdminPassword:
    case Command::kReleaseCreate:
    case Command::kReleaseStorePrune:
    case Command::kGroupSet:
    case Command::kGroupFollow:
    case Command::kGroupRemove:
    case Command::kTag:
    case Command::kImportTags:
    case Command::kPin:
    case Command::kUnpin:
    case Command::kRolloutStart:
    case Command::kRolloutPause:
    case Command::kRolloutResume:
    case Command::kRolloutAbort:
    case Command::kOperatorAdd:
    case Command::kOperatorRemove:
    case Command::kTokenCreate:
    case Command::kTokenRevoke:
    case Command::kRootAdd:
    case Command::kReleaseDocument:  // makes the document of a release of before
    case Command::kReleaseSignatures:
    case Command::kReleaseSign:
    case Command::kRetentionSet:
    case Command::kRetentionRun:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Storage> OpenCommandStorage(const CommandLine& commandLine) {
  std::string error;
  std::unique_ptr<Storage> storage = OpenStorage(commandLine.settings.database, error);
  if (storage && CommandChangesThings(commandLine.command)) {
    std::optional<ServiceSecrets> secrets = OpenSecrets(commandLine.settings.secrets, error);
    if (secrets) {
      storage->UseAuditKeys(std::make_shared<const ServiceSecrets>(std::move(*secrets)));
      if (!storage->AnchorAuditKey(error)) secrets.reset();
    }
    // No keys, no storage: a change cannot go ahead unkeyed, and error still holds the reason.
    if (!secrets) storage.reset();
  }
  if (!storage) std::fprintf(stderr, "jov-update-server: %s\n", error.c_str());
  return storage;
}

}  // namespace jov_server
