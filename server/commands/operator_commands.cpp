#include "server/commands/operator_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "server/auth/accounts.h"
#include "server/auth/api_tokens.h"
#include "server/common/clock.h"
#include "server/common/plain_text.h"
#include "server/fleet/audit_report.h"
#include "server/fleet/fleet_report.h"
#include "server/commands/release_commands.h"
#include "server/storage/audit_chain.h"

namespace jov_server {

namespace {

// Who runs this process, as the system names them.
std::string SystemUser() {
  const passwd* user = getpwuid(geteuid());
  if (user != nullptr && user->pw_name != nullptr && user->pw_name[0] != '\0') return user->pw_name;
  return "uid " + std::to_string(geteuid());
}

int RemoveOperator(Storage& storage, const CommandLine& commandLine) {
  const auto found = storage.FindOperator(commandLine.name);
  if (!found) return CommandFailed("cannot read the operators: " + storage.LastError());
  if (!*found) return CommandFailed("no operator " + commandLine.name);
  std::optional<bool> removed;
  const bool ok = storage.Audited(CommandLineEntry("operator remove", commandLine.name, "role=" + (*found)->role),
                                  [&] { return (removed = storage.RemoveOperator(commandLine.name)).has_value(); });
  if (!ok) return CommandFailed("cannot remove the operator: " + storage.LastError());
  if (!*removed) return CommandFailed("no operator " + commandLine.name);
  std::printf("operator %s removed\n", commandLine.name.c_str());
  return 0;
}

int ListOperators(Storage& storage) {
  const auto operators = storage.Operators();
  if (!operators) return CommandFailed("cannot read the operators: " + storage.LastError());
  std::printf("%-24s %-9s %s\n", "NAME", "ROLE", "ADDED (UTC)");
  for (const OperatorRecord& op : *operators) {
    std::printf("%-24s %-9s %s\n", op.name.c_str(), op.role.c_str(), UtcTime(op.created).c_str());
  }
  return 0;
}

int RevokeApiToken(Storage& storage, const CommandLine& commandLine) {
  std::optional<bool> revoked;
  const bool ok = storage.Audited(CommandLineEntry("token revoke", commandLine.name, "", "revoked"), [&] {
    return (revoked = storage.RevokeToken(commandLine.name, UnixSeconds())).has_value();
  });
  if (!ok) return CommandFailed("cannot revoke the token: " + storage.LastError());
  if (!*revoked) return CommandFailed("no token " + commandLine.name + " that is not revoked");
  std::printf("token %s revoked\n", commandLine.name.c_str());
  return 0;
}

int ListApiTokens(Storage& storage) {
  const auto tokens = storage.Tokens();
  if (!tokens) return CommandFailed("cannot read the tokens: " + storage.LastError());
  std::printf("%-24s %-9s %-20s %s\n", "NAME", "ROLE", "MADE (UTC)", "REVOKED (UTC)");
  for (const ApiToken& token : *tokens) {
    std::printf("%-24s %-9s %-20s %s\n", token.name.c_str(), token.role.c_str(), UtcTime(token.created).c_str(),
                token.revoked ? UtcTime(*token.revoked).c_str() : "-");
  }
  return 0;
}

int VerifyAudit(Storage& storage) {
  const auto entries = storage.AuditLog();
  if (!entries) return CommandFailed("cannot read the audit log: " + storage.LastError());
  const AuditCheck check = CheckAuditChain(*entries);
  if (!check.intact) {
    std::printf("audit log: %s\n", check.problem.c_str());
    return 1;
  }
  std::printf("audit log: %zu entries, chain intact\n", entries->size());
  return 0;
}

// The entries with their texts escaped for a terminal: a name stored
// before names were checked prints no control sequence.
std::vector<AuditEntry> ForTerminal(std::vector<AuditEntry> entries) {
  for (AuditEntry& entry : entries) {
    for (std::string* text : {&entry.actorKind, &entry.actor, &entry.action, &entry.target, &entry.before, &entry.after}) {
      *text = EscapedForTerminal(*text);
    }
  }
  return entries;
}

int PrintAudit(Storage& storage, const CommandLine& commandLine) {
  const auto entries = storage.AuditLog();
  if (!entries) return CommandFailed("cannot read the audit log: " + storage.LastError());
  std::string text;
  if (commandLine.command == Command::kAuditExport) {
    text = commandLine.format == "json" ? AuditJson(*entries) : AuditCsv(*entries);
  } else {
    text = commandLine.json ? AuditJson(*entries) : AuditTable(ForTerminal(*entries));
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

Actor CommandLineActor() { return {"command line", SystemUser()}; }

AuditEntry CommandLineEntry(std::string action, std::string target, std::string before, std::string after) {
  return EntryBy(CommandLineActor(), std::move(action), std::move(target), std::move(before), std::move(after));
}

int AddOperator(Storage& storage, const CommandLine& commandLine, const std::string& password) {
  const auto found = storage.FindOperator(commandLine.name);
  if (!found) return CommandFailed("cannot read the operators: " + storage.LastError());
  std::string error;
  // The password itself is never in the log, only that it was set.
  const bool ok = storage.Audited(
      CommandLineEntry("operator add", commandLine.name, *found ? "role=" + (*found)->role : "",
                       "role=" + commandLine.role + ", password set"),
      [&] { return SetOperatorPassword(storage, commandLine.name, commandLine.role, password, error); });
  if (!ok) return CommandFailed(error.empty() ? "cannot save the operator: " + storage.LastError() : error);
  std::printf("operator %s (%s) saved\n", commandLine.name.c_str(), commandLine.role.c_str());
  return 0;
}

int CreateApiToken(Storage& storage, const CommandLine& commandLine, std::string& token) {
  token = NewApiToken();
  ApiToken made{commandLine.name, commandLine.role, ApiTokenHash(token), UnixSeconds(), std::nullopt};
  std::optional<bool> created;
  // The entry names the token and its role; the token is nowhere but on
  // the maker's screen.
  const bool ok = storage.Audited(CommandLineEntry("token create", commandLine.name, "", "role=" + commandLine.role),
                                  [&] { return (created = storage.CreateToken(made)).has_value(); });
  if (!ok) return CommandFailed("cannot save the token: " + storage.LastError());
  if (!*created) return CommandFailed("the token " + commandLine.name + " exists; revoke it first");
  return 0;
}

int RunOperatorCommand(Storage& storage, const CommandLine& commandLine) {
  switch (commandLine.command) {
    case Command::kTokenCreate: {
      std::string token;
      const int status = CreateApiToken(storage, commandLine, token);
      if (status != 0) return status;
      std::printf("%s\n", token.c_str());
      std::fprintf(stderr, "jov-update-server: token %s (%s) made; it is shown this once\n", commandLine.name.c_str(),
                   commandLine.role.c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case Command::kTokenRevoke:
      return RevokeApiToken(storage, commandLine);
    case Command::kTokenList:
      return ListApiTokens(storage);
    case Command::kOperatorRemove:
      return RemoveOperator(storage, commandLine);
    case Command::kOperatorList:
      return ListOperators(storage);
    case Command::kAuditVerify:
      return VerifyAudit(storage);
    case Command::kAuditList:
    case Command::kAuditExport:
      return PrintAudit(storage, commandLine);
    default:
      return CommandFailed("not an operator or audit command");
  }
}

}  // namespace jov_server
