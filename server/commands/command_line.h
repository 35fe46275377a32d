// The command line of jov-update-server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/releases/rollout_start.h"
#include "server/server_settings.h"

namespace jov_server {

enum class Command {
  kServe,
  kAddAccount,
  kImportAccounts,
  kSetAdminPassword,
  kDevices,
  kReleaseCreate,
  kReleaseList,
  kReleaseShow,
  kReleaseStorePrune,
  kGroupSet,
  kGroupFollow,
  kGroupRemove,
  kGroupList,
  kTag,
  kImportTags,
  kPin,
  kUnpin,
  kRolloutStart,
  kRolloutPause,
  kRolloutResume,
  kRolloutAbort,
  kRolloutStatus,
  kOperatorAdd,
  kOperatorRemove,
  kOperatorList,
  kAuditVerify,
  kAuditList,
  kAuditExport,
  kTokenCreate,
  kTokenRevoke,
  kTokenList,
  kAuditHead,
  kSecretsInit,
  kSecretsRotate,
  kRootAdd,
  kReleaseDocument,
  kReleaseSignatures,
  kReleaseSign,
  kCheckStore,
  kRetentionShow,
  kRetentionSet,
  kRetentionRun,
  kHelp
};

// retention set: the parts of the policy to change (days; 0 keeps for ever).
struct RetentionChange {
  std::optional<std::int64_t> logsDays;
  std::optional<std::int64_t> outcomesDays;
  std::optional<std::int64_t> releasesDays;
  std::optional<std::int64_t> auditDays;
  std::optional<std::string> auditArchive;
};

struct CommandLine {
  Command command = Command::kHelp;
  ServerSettings settings;  // serve; the database and --store, --rules of the others
  std::string serial;       // add-account, tag, pin, unpin; the database is settings.database
  std::string importFrom;   // import-accounts; release create's --from
  bool json = false;        // devices, audit list, check-store
  std::string format;       // audit export: csv or json
  std::string role;         // operator add, token create
  std::string name;         // release create's --name; the group of the group commands; the operator; the token
  std::string notes;        // release create
  std::string release;      // release show, group follow, pin: a number or a name
  std::optional<std::string> rule;          // group set
  std::optional<std::int64_t> position;     // group set
  // Tags to set (NAME=VALUE) and to remove: add-account --tag, tag.
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::string> untag;
  std::string rollout;     // rollout pause, resume, abort, status: its number ("" for status: all)
  RolloutOptions rolloutOptions;  // rollout start; its --group is `name`, its --release `release`
  std::string auditHead;   // audit verify --head: "COUNT:DIGEST" recorded earlier
  std::vector<std::string> auditArchives;  // audit verify --archive FILE: files verified on their own
  RetentionChange retention;               // retention set
  bool rotateConsole = false;  // secrets rotate --console, --audit, --freshness
  bool rotateAudit = false;
  bool rotateFreshness = false;
  std::int64_t expiresDays = 365;  // release create --expires-days: its document's life
  int patchBases = 3;              // release create --patch-bases: earlier releases patched from
  std::string documentFile;        // root add FILE, release signatures FILE
  std::string outFile;             // release document --out FILE ("": standard output)
  std::string keyFile;             // release sign --key FILE
  std::int64_t graceSeconds = 12 * 3600;  // secrets rotate --grace: how long the old console key verifies
};

// Reads the arguments after the program name. False with a message when
// they are not understood.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

std::string UsageText();

}  // namespace jov_server
