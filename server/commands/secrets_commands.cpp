/*
 * Makes the service's secrets file or rotates one key in it, without opening the database.
 * Rotation loads the file, changes the chosen key in memory and saves the result; nothing is
 * announced until the save has succeeded. Standard output carries only the freshness key line,
 * while advice and errors go to standard error, so the line can be piped or captured.
 */
#include "server/commands/secrets_commands.h"

#include <cstdio>

#include "server/auth/service_secrets.h"
#include "server/common/clock.h"

namespace jov_server {

namespace {

// Prints the message as it is, without the escaping that CommandFailed does, and returns 1 for the
// caller to pass on.
int Failed(const std::string& message) {
  std::fprintf(stderr, "jov-update-server: %s\n", message.c_str());
  return 1;
}

// The public half, for the maker to name in a root: one line on standard
// output, "freshness-key KEY-ID PUBLIC-KEY-HEX".
void PrintFreshnessKey(const ServiceSecrets& secrets) {
  // Both secrets init and a freshness rotation print through here, so a script can read the same
  // line after either command.
  std::printf("freshness-key %s %s\n", secrets.FreshnessKeyId().c_str(), secrets.FreshnessPublicKeyHex().c_str());
}

}  // namespace

int RunSecretsCommand(const CommandLine& commandLine) {
  const std::filesystem::path& file = commandLine.settings.secrets;
  std::string error;
  if (commandLine.command == Command::kSecretsInit) {
    const ServiceSecrets fresh = ServiceSecrets::Fresh();
    // The key is printed only after a successful save; otherwise a root could name a key that no
    // file holds.
    if (!fresh.Save(file, false, error)) return Failed(error);
    std::fprintf(stderr,
                 "jov-update-server: made %s; give every instance this same file (--secrets, or the unit's "
                 "credential), keep a copy apart from the database's backups\n",
                 file.c_str());
    PrintFreshnessKey(fresh);
    return 0;
  }
  std::optional<ServiceSecrets> secrets = ServiceSecrets::Load(file, error);
  if (!secrets) return Failed(error);
  // One kind is rotated per run. The console option wins over the audit option, and with neither
  // the freshness key is rotated.
  const SecretKind kind = commandLine.rotateConsole ? SecretKind::kConsole
                          : commandLine.rotateAudit ? SecretKind::kAudit
                                                    : SecretKind::kFreshness;
  // Changes only the copy in memory. If the save below fails, the command ends before it announces
  // a key.
  secrets->Rotate(kind, UnixSeconds(), commandLine.graceSeconds);
  if (!secrets->Save(file, true, error)) return Failed(error);
  if (kind == SecretKind::kFreshness) {
    PrintFreshnessKey(*secrets);
    std::fprintf(stderr,
                 "jov-update-server: devices take freshness documents of this key once a root names it: make a new "
                 "root with it (jov-sign root-make --freshness 1:PUBLIC-KEY), sign it offline, root add\n");
  } else if (kind == SecretKind::kConsole) {
    // With a grace of 3600 the text says that the key before verifies 3600 seconds more; with 0 it
    // says that every console session ends. The joined string is a temporary that lasts until this
    // call is over.
    std::fprintf(stderr,
                 "jov-update-server: console key %lld signs from now on; %s\n",
                 static_cast<long long>(secrets->CurrentConsoleKey().id),
                 commandLine.graceSeconds > 0
                     ? ("the one before verifies " + std::to_string(commandLine.graceSeconds) + " seconds more").c_str()
                     : "every console session ends");
  } else {
    std::fprintf(stderr, "jov-update-server: audit key %lld authenticates new entries from now on\n",
                 static_cast<long long>(secrets->CurrentAuditKey().id));
  }
  // Reached after a rotation of any kind, since each one changes the file that the instances
  // share.
  std::fprintf(stderr,
               "jov-update-server: copy the file to every instance; each reads it again within seconds (a unit "
               "that passes it as a credential: restart the instances)\n");
  return 0;
}

}  // namespace jov_server
