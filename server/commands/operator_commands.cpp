/*
 * Manages operators and API tokens and lists, exports and verifies the audit log from the command
 * line. RunOperatorCommand sends a command to its handler with a storage the caller has opened;
 * adding an operator and verifying archive files have entry points of their own. Each change runs
 * as a callback inside Storage::Audited, with an entry that names the system user as the actor.
 * Verifying goes in a fixed order: the secrets are matched with the database, then the recorded
 * cut is checked, then the entries are walked.
 */
#include "server/commands/operator_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "server/auth/accounts.h"
#include "server/auth/api_tokens.h"
#include "server/common/clock.h"
#include "server/fleet/audit_report.h"
#include "server/fleet/fleet_report.h"
#include "server/commands/release_commands.h"
#include "server/common/plain_text.h"
#include "server/history/audit_archive.h"
#include "server/storage/audit_chain.h"

namespace jov_server {

namespace {

// Who runs this process, as the system names them.
std::string SystemUser() {
  // The effective user is the one whose rights the process acts with. An account without a passwd
  // entry, as can happen in a container, is named by number, such as "uid 1001".
  const passwd* user = getpwuid(geteuid());
  if (user != nullptr && user->pw_name != nullptr && user->pw_name[0] != '\0') return user->pw_name;
  return "uid " + std::to_string(geteuid());
}

int RemoveOperator(Storage& storage, const CommandLine& commandLine) {
  // Two levels of optional: the outer is empty when the read failed, the inner when there is no
  // such operator. The lookup also supplies the role that the audit entry gives as the state
  // before.
  const auto found = storage.FindOperator(commandLine.name);
  if (!found) return CommandFailed("cannot read the operators: " + storage.LastError());
  if (!*found) return CommandFailed("no operator " + commandLine.name);
  // Set inside the callback and read after it. Empty means the storage failed, which makes Audited
  // fail; false means there was no operator to remove, as when another process removed it after
  // the lookup above.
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
    // The result has three states: empty is a storage failure, true a token revoked now, and false
    // covers both an unknown name and a token revoked earlier, hence the wording of the message
    // below.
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

// Whether the secrets file's audit keys are those the database recorded:
// another file's key of the same id would make every entry look forged.
bool AuditKeysMatchDatabase(Storage& storage, const ServiceSecrets& secrets, std::string& problem) {
  // Key ids count up from 1 and the loop ends at the first id the file lacks, so ids must have no
  // gaps. With keys 1 and 2, the settings audit_key_1_fingerprint and audit_key_2_fingerprint are
  // compared.
  for (std::int64_t id = 1; const SecretKey* key = secrets.AuditKey(id); ++id) {
    const std::optional<std::string> recorded =
        storage.Setting("audit_key_" + std::to_string(id) + "_fingerprint");
    if (!recorded) {
      problem = "cannot read the database: " + storage.LastError();
      return false;
    }
    // An empty fingerprint passes, as there is nothing to compare the key with.
    if (!recorded->empty() && *recorded != ServiceSecrets::Fingerprint(*key)) {
      problem = "audit key " + std::to_string(id) +
                " of the secrets file is not the one this database's entries were made with: name the service's "
                "own secrets file with --secrets";
      return false;
    }
  }
  return true;
}

// Returns 0 when the chain holds and 1 when it does not. A problem in the log itself is printed on
// standard output as the command's result, while input or reads that fail go through
// CommandFailed.
int VerifyAudit(Storage& storage, const CommandLine& commandLine) {
  std::optional<AuditHead> recorded;
  if (!commandLine.auditHead.empty()) {
    recorded = ParseAuditHead(commandLine.auditHead);
    if (!recorded) return CommandFailed("--head takes COUNT:DIGEST as `audit head` prints it");
  }
  std::string error;
  const std::optional<ServiceSecrets> secrets = OpenSecrets(commandLine.settings.secrets, error);
  if (!secrets) return CommandFailed(error);
  // Done before the walk, so that a wrong secrets file is reported as such and not as a broken
  // chain.
  if (!AuditKeysMatchDatabase(storage, *secrets, error)) return CommandFailed(error);
  // Entries cut off by retention (archived first): the walk begins at the
  // recorded cut, once that record holds.
  const auto cut = storage.CurrentAuditCut();
  if (!cut) return CommandFailed("cannot read the audit log: " + storage.LastError());
  AuditChainWalk walk(*secrets, recorded);
  if (*cut) {
    const std::string problem = AuditCutProblem(**cut, *secrets);
    if (!problem.empty()) {
      std::printf("audit log: %s\n", problem.c_str());
      return 1;
    }
    // The walk must be given its starting head before the first entry is added, since the entry
    // after the cut follows on from a head that is no longer backed by an entry in the table.
    walk.StartAfter((*cut)->head, (*cut)->headKeyId);
  }
  // Page by page: the log may be long.
  constexpr std::size_t kPage = 1000;
  // Reading starts after the last entry cut off: with a cut after entry 5000 the first page begins
  // past 5000, without one it begins past 0.
  for (std::int64_t after = *cut ? (*cut)->head.count : 0;;) {
    const auto page = storage.AuditAfter(after, kPage);
    if (!page) return CommandFailed("cannot read the audit log: " + storage.LastError());
    bool holds = true;
    for (const AuditEntry& entry : *page) {
      if (!(holds = walk.Add(entry))) break;
    }
    // A short page is the last. With 2500 entries the pages hold 1000, 1000 and 500; with exactly
    // 2000 a third, empty page ends the loop. Leaving here also keeps back() from being called on
    // an empty page. When an entry does not hold, the walk keeps the reason for Result.
    if (!holds || page->size() < kPage) break;
    after = page->back().id;
  }
  const AuditCheck check = walk.Result();
  if (!check.intact) {
    std::printf("audit log: %s\n", check.problem.c_str());
    return 1;
  }
  if (*cut) {
    std::printf("audit log: entries %lld to %lld, chain intact from the cut after entry %lld (%s)%s\n",
                static_cast<long long>(walk.First()), static_cast<long long>(walk.Count()),
                static_cast<long long>((*cut)->head.count), UtcTime((*cut)->at).c_str(),
                recorded && !walk.RecordedBeforeStart() ? ", holds the recorded head" : "");
    // A head recorded before the cut cannot be compared with what is left. With a cut after entry
    // 5000 and a recorded head at 4200, the remaining chain is reported intact and the status
    // stays 0, but the recorded head is left to the archive.
    if (walk.RecordedBeforeStart()) {
      std::printf("audit log: the recorded head names entry %lld, archived before the cut: verify it in the "
                  "archive (audit verify --archive FILE)\n",
                  static_cast<long long>(recorded->count));
    }
    return 0;
  }
  std::printf("audit log: %lld entries, chain intact%s\n", static_cast<long long>(walk.Count()),
              recorded ? ", holds the recorded head" : "");
  if (walk.Unkeyed() > 0) {
    std::printf("audit log: entries 1 to %lld predate the audit key%s\n", static_cast<long long>(walk.Unkeyed()),
                walk.Anchored() ? " and are anchored by the entry after them"
                                : ": the next change made with the secrets file anchors them");
  }
  return 0;
}

}  // namespace

// Needs the secrets file but no database. Each file is verified by itself, and a bad one does not
// stop the others: the status is 1 if at least one failed.
int VerifyAuditArchives(const CommandLine& commandLine) {
  std::string error;
  const std::optional<ServiceSecrets> secrets = OpenSecrets(commandLine.settings.secrets, error);
  if (!secrets) return CommandFailed(error);
  int status = 0;
  for (const std::string& file : commandLine.auditArchives) {
    const ArchiveCheck checked = VerifyAuditArchive(file, *secrets);
    if (!checked.check.intact) {
      std::printf("%s: %s\n", EscapedForTerminal(file).c_str(), checked.check.problem.c_str());
      status = 1;
      continue;
    }
    std::printf("%s: entries %lld to %lld, chain intact\n", EscapedForTerminal(file).c_str(),
                static_cast<long long>(checked.first), static_cast<long long>(checked.last));
  }
  return status;
}

namespace {

int PrintAuditHead(Storage& storage) {
  const std::optional<AuditHead> head = storage.CurrentAuditHead();
  if (!head) return CommandFailed("cannot read the audit log: " + storage.LastError());
  std::printf("%s\n", AuditHeadText(*head).c_str());
  // Output is buffered, so a full disk may only show at the flush. Failing here tells a script
  // that the head it meant to record was not written.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int PrintAudit(Storage& storage, const CommandLine& commandLine) {
  // The two commands choose differently: audit list prints a table unless --json is given, audit
  // export prints CSV unless its format is "json".
  AuditFormat format = commandLine.json ? AuditFormat::kJson : AuditFormat::kTable;
  if (commandLine.command == Command::kAuditExport) {
    format = commandLine.format == "json" ? AuditFormat::kJson : AuditFormat::kCsv;
  }
  // A page at a time, whatever the log's length.
  AuditExport pages(format);
  std::string text;
  // Next sets `last` along with the final page's text, and the loop tests it only after that text
  // is written.
  for (bool last = false; !last;) {
    text.clear();
    if (!pages.Next(storage, text, last)) {
      // Pages already written are pushed out before the error is reported.
      std::fflush(stdout);
      return CommandFailed("cannot read the audit log: " + storage.LastError());
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

Actor CommandLineActor() { return {"command line", SystemUser()}; }

// The one way the commands here make an entry, so that command-line changes carry the same actor.
AuditEntry CommandLineEntry(std::string action, std::string target, std::string before, std::string after) {
  return EntryBy(CommandLineActor(), std::move(action), std::move(target), std::move(before), std::move(after));
}

// Serves for a new operator and for an existing one, whose role and password are replaced. The
// entry's state before is the old role, or empty for a new operator.
int AddOperator(Storage& storage, const CommandLine& commandLine, const std::string& password) {
  const auto found = storage.FindOperator(commandLine.name);
  if (!found) return CommandFailed("cannot read the operators: " + storage.LastError());
  std::string error;
  // The password itself is never in the log, only that it was set.
  const bool ok = storage.Audited(
      CommandLineEntry("operator add", commandLine.name, *found ? "role=" + (*found)->role : "",
                       "role=" + commandLine.role + ", password set"),
      [&] { return SetOperatorPassword(storage, commandLine.name, commandLine.role, password, error); });
  // The error text is filled when SetOperatorPassword gives a reason of its own; if it is empty,
  // the storage's last error is reported.
  if (!ok) return CommandFailed(error.empty() ? "cannot save the operator: " + storage.LastError() : error);
  std::printf("operator %s (%s) saved\n", commandLine.name.c_str(), commandLine.role.c_str());
  return 0;
}

// Hands the new token back through `token`, which is filled before anything is saved: the caller
// may show it only when the result is 0.
int CreateApiToken(Storage& storage, const CommandLine& commandLine, std::string& token) {
  token = NewApiToken();
  // The record holds the token's hash and not the token, so it cannot be read back from the
  // database later.
  ApiToken made{commandLine.name, commandLine.role, ApiTokenHash(token), UnixSeconds(), std::nullopt};
  std::optional<bool> created;
  // The entry names the token and its role; the token is nowhere but on
  // the maker's screen.
  const bool ok = storage.Audited(CommandLineEntry("token create", commandLine.name, "", "role=" + commandLine.role),
                                  [&] { return (created = storage.CreateToken(made)).has_value(); });
  if (!ok) return CommandFailed("cannot save the token: " + storage.LastError());
  // False from the storage means that the name is taken; the existing token is left as it is.
  if (!*created) return CommandFailed("the token " + commandLine.name + " exists; revoke it first");
  return 0;
}

// Adding an operator is not handled here, because AddOperator also needs a password, which the
// command line does not carry.
int RunOperatorCommand(Storage& storage, const CommandLine& commandLine) {
  switch (commandLine.command) {
    case Command::kTokenCreate: {
      std::string token;
      const int status = CreateApiToken(storage, commandLine, token);
      if (status != 0) return status;
      // The token goes alone to standard output and the remark to standard error, so redirecting
      // the output to a file captures just the token.
      std::printf("%s\n", token.c_str());
      std::fprintf(stderr, "jov-update-server: token %s (%s) made; it is shown this once\n", commandLine.name.c_str(),
                   commandLine.role.c_str());
      // A failed flush must not look like success: the token is already saved by its hash and
      // cannot be printed again.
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
      return VerifyAudit(storage, commandLine);
    case Command::kAuditHead:
      return PrintAuditHead(storage);
    case Command::kAuditList:
    case Command::kAuditExport:
      return PrintAudit(storage, commandLine);
    default:
      return CommandFailed("not an operator or audit command");
  }
}

}  // namespace jov_server
