/*
 * Runs the release, group, tag and pin commands on one database opened for the run, and hands
 * rollout and signing commands to their own files with the same storage. Creating a release,
 * pruning the store, changing a group and setting tags run as callbacks of Storage::Audited, next
 * to an audit entry with texts of before and after; a pin goes through PinToRelease instead. Group
 * changes start from the stored record, alter the named fields and write the whole record back.
 * Handlers return the exit code, and CommandFailed both prints the reason and supplies the 1.
 */
#include "server/commands/release_commands.h"

#include <cinttypes>
#include <cstdio>

#include "server/auth/accounts.h"
#include "server/common/clock.h"
#include "server/common/hex.h"
#include "server/common/plain_text.h"
#include "server/fleet/fleet_actions.h"
#include "server/commands/command_storage.h"
#include "server/commands/operator_commands.h"
#include "server/releases/content_forms.h"
#include "server/releases/content_store.h"
#include "server/releases/release_choice.h"
#include "server/releases/release_forms.h"
#include "server/releases/release_maker.h"
#include "server/releases/release_reference.h"
#include "server/releases/store_prune.h"
#include "server/releases/tag_import.h"
#include "server/commands/rollout_commands.h"
#include "server/commands/signing_commands.h"
#include "server/storage/storage.h"

namespace jov_server {

namespace {

constexpr const char* kDateFormat = "%Y-%m-%d %H:%M";  // UTC

// A group as its audit entries show it.
std::string ReleaseOf(const DeviceGroup& group) {
  // An empty releaseId is a group that follows nothing; it is written as "none", so a first follow
  // reads "release=none" before and, say, "release=7" after.
  return group.releaseId ? std::to_string(*group.releaseId) : std::string("none");
}
// Holds the two fields that group set can change. The followed release is left out because
// FollowRelease writes its own text with ReleaseOf.
std::string GroupText(const DeviceGroup& group) {
  return "position=" + std::to_string(group.position) + " rule=" + group.rule;
}

// The release a command names; none with a message printed.
std::optional<ReleaseRecord> NamedRelease(Storage& storage, const std::string& reference) {
  // The lookup is not passed through UsableRelease as in FollowRelease, so ShowRelease can still
  // describe a retired release. The reason is printed here: a caller that gets none returns 1 and
  // prints nothing more.
  FoundRelease found = FindReleaseByReference(storage, reference);
  if (found.lookup != ReleaseLookup::kFound) CommandFailed(found.message);
  return found.release;
}

// Works in two stages: the release itself is made inside the audited step, then its smaller forms
// outside it. Only the first stage decides the exit code, so a failure in the second prints a
// warning and still returns 0.
int CreateRelease(Storage& storage, const CommandLine& commandLine) {
  ManifestRules rules;
  std::string error;
  // Without a rules file the default-constructed ManifestRules apply. A file that does not load
  // ends the command before anything is made.
  if (commandLine.settings.rules && !ManifestRules::Load(*commandLine.settings.rules, rules, error)) {
    return CommandFailed(error);
  }
  const ContentStore store(*commandLine.settings.store);
  ReleaseRecord made;
  const bool ok = storage.Audited(
      CommandLineEntry("release create", commandLine.name, "", "from " + commandLine.importFrom), [&] {
        return MakeRelease(storage, store, rules,
                           {commandLine.importFrom, commandLine.name, commandLine.notes, commandLine.expiresDays}, made,
                           error);
      });
  // MakeRelease puts its own reason in error. When that is empty the failure is taken to be the
  // storage's, including one in writing the audit entry, and LastError is printed.
  if (!ok) return CommandFailed(error.empty() ? storage.LastError() : error);
  std::printf("release %" PRId64 " \"%s\": %" PRIu64 " files, %" PRIu64 " bytes\n", made.id, made.name.c_str(),
              made.fileCount, made.totalBytes);
  // The release stands whatever happens to its forms: they only save bytes.
  FormReport forms;
  std::string formError;
  // Uses made.id, which is filled in by MakeRelease, so this has to come after the audited step
  // has succeeded.
  const bool formsMade = MakeReleaseForms(storage, store, made.id, {commandLine.patchBases}, forms, formError);
  // Printed before formsMade is looked at, so the counts show even when the work stopped part way.
  // The size limit is kept in bytes and shifted right by 20 for whole MiB: 67108864 would print as
  // 64.
  std::printf("smaller forms in %.1f s: %" PRIu64 " compressed (%" PRIu64 " bytes for %" PRIu64 "), %" PRIu64
              " patches from %" PRIu64 " earlier releases (%" PRIu64 " bytes for %" PRIu64 "), %" PRIu64
              " made before, %" PRIu64 " not smaller by 5%%, %" PRIu64 " pairs over %" PRIu64 " MiB\n",
              forms.seconds, forms.compressed, forms.compressedBytes, forms.compressedOf, forms.patches, forms.bases,
              forms.patchBytes, forms.patchedOf, forms.alreadyMade, forms.notSmaller, forms.tooLarge,
              kMaxPatchedFileBytes >> 20);
  if (!formsMade) {
    std::fprintf(stderr, "the release is made, but not all its smaller forms: %s\n",
                 EscapedForTerminal(formError).c_str());
  }
  // Two levels are tested: the outer value is missing when the read failed, the inner one when no
  // document is stored. Either way only this hint is dropped, because the release has already been
  // made.
  const auto document = storage.ReleaseDocument(made.id);
  if (document && *document) {
    std::printf("its document (SHA-256 %s) expires %s UTC: sign it (release document %" PRId64
                " --out FILE, jov-sign document-sign, release signatures %" PRId64 " FILE)\n",
                trust::Sha256HexOf((*document)->body).c_str(), UtcText((*document)->expires, kDateFormat).c_str(),
                made.id, made.id);
  }
  return 0;
}

// Removes the files in the store that no release lists. The work is PruneStore's; this function
// adds the audit entry and the report.
int PruneStoreCommand(Storage& storage, const CommandLine& commandLine) {
  const ContentStore store(*commandLine.settings.store);
  PrunedStore pruned;
  std::string error;
  // A named variable rather than a temporary, because its after text is known only once pruning
  // has run. The callback fills it in by reference, so this depends on Audited reading the entry
  // after the callback returns.
  AuditEntry entry = CommandLineEntry("release store-prune", store.Root().string());
  const bool ok = storage.Audited(entry, [&] {
    const bool pruneOk = PruneStore(storage, store, pruned, error);
    // Set before the result is returned, so that the count is in the entry by the time Audited
    // goes on.
    entry.after = std::to_string(pruned.files) + " files removed";
    return pruneOk;
  });
  if (!ok) return CommandFailed(error.empty() ? storage.LastError() : error);
  std::printf("%" PRIu64 " files no release lists removed, %" PRIu64 " bytes\n", pruned.files, pruned.bytes);
  return 0;
}

int ListReleases(Storage& storage) {
  const auto releases = storage.Releases();
  if (!releases) return CommandFailed("cannot read the releases: " + storage.LastError());
  std::printf("%-6s %-24s %8s %14s  %-16s  %s\n", "NUMBER", "NAME", "FILES", "BYTES", "MADE (UTC)", "NOTES");
  // Names and notes stored before they were checked are escaped.
  for (const ReleaseRecord& release : *releases) {
    // A retired time of 0 means the release is not retired; otherwise the date goes in front of
    // the notes. The strings behind the c_str() calls are temporaries that last until the end of
    // this statement, so they must not be moved into pointers declared earlier.
    std::printf("%-6" PRId64 " %-24s %8" PRIu64 " %14" PRIu64 "  %-16s  %s%s\n", release.id,
                EscapedForTerminal(release.name).c_str(), release.fileCount, release.totalBytes,
                UtcText(release.created, kDateFormat).c_str(),
                release.retired == 0 ? "" : ("(retired " + UtcText(release.retired, kDateFormat) + ") ").c_str(),
                EscapedForTerminal(release.notes).c_str());
  }
  return 0;
}

// Reads the whole file list before printing anything, so a failed read leaves no half-written
// description on the terminal.
int ShowRelease(Storage& storage, const CommandLine& commandLine) {
  const std::optional<ReleaseRecord> release = NamedRelease(storage, commandLine.release);
  if (!release) return 1;
  const auto files = storage.ReleaseFiles(release->id);
  if (!files) return CommandFailed("cannot read the release's files: " + storage.LastError());
  std::printf("release %" PRId64 " \"%s\", made %s UTC: %" PRIu64 " files, %" PRIu64 " bytes\n", release->id,
              EscapedForTerminal(release->name).c_str(), UtcText(release->created, kDateFormat).c_str(),
              release->fileCount, release->totalBytes);
  if (!release->notes.empty()) std::printf("%s\n", EscapedForTerminal(release->notes).c_str());
  if (release->retired != 0) {
    std::printf("retired %s UTC, unused for the retention policy's days: its list and files are gone\n",
                UtcText(release->retired, kDateFormat).c_str());
  }
  for (const ReleaseFile& file : *files) {
    // The digest is held as raw bytes, hence the cast and HexOf. The path is escaped since it is
    // stored text on its way to a terminal.
    std::printf("%12" PRIu64 "  %s  %s%s\n", file.size,
                HexOf(reinterpret_cast<const std::uint8_t*>(file.md5.data()), file.md5.size()).c_str(),
                EscapedForTerminal(file.path).c_str(), file.useManifest ? "  (manifest)" : "");
  }
  return 0;
}

// Makes a group or changes one. A known group is loaded first, so an option that was not given
// keeps its stored value, and so does the release the group follows.
int SetGroup(Storage& storage, const CommandLine& commandLine) {
  const auto groups = storage.Groups();
  if (!groups) return CommandFailed("cannot read the groups: " + storage.LastError());
  DeviceGroup group{commandLine.name, 0, "", std::nullopt};
  std::int64_t last = 0;
  bool known = false;
  for (const DeviceGroup& existing : *groups) {
    // The default group's position is left out, as it is listed last whatever its number is. With
    // groups at 10 and 20, last becomes 20 and a new group gets 30; the first group ever gets 10.
    if (existing.name != kDefaultGroup) last = std::max(last, existing.position);
    if (existing.name == commandLine.name) {
      group = existing;
      known = true;
    }
  }
  // A new group goes after the others, unless told where.
  if (!known) group.position = last + 10;
  // Taken before the options below change the group in place; later it would equal the after text.
  // A new group has an empty before text.
  const std::string before = known ? GroupText(group) : "";
  if (commandLine.position) group.position = *commandLine.position;
  if (commandLine.rule) group.rule = *commandLine.rule;
  // The record is written whole, so releaseId must still be the loaded one here, or changing a
  // rule would also change what the group follows.
  if (!storage.Audited(CommandLineEntry("group set", group.name, before, GroupText(group)),
                       [&] { return storage.SetGroup(group); })) {
    return CommandFailed("cannot save the group: " + storage.LastError());
  }
  std::printf("group %s at position %" PRId64 ": %s\n", group.name.c_str(), group.position,
              group.rule.empty() ? "every device" : group.rule.c_str());
  return 0;
}

// Points a group at a release directly, without waves. The release, the group and the group's
// rollouts are checked in that order, and nothing is written until all three have passed.
int FollowRelease(Storage& storage, const CommandLine& commandLine) {
  // UsableRelease turns a found but unusable release into a failed lookup with its own message, so
  // the one test below covers both cases.
  const FoundRelease found = UsableRelease(FindReleaseByReference(storage, commandLine.release));
  if (found.lookup != ReleaseLookup::kFound) return CommandFailed(found.message);
  const std::optional<ReleaseRecord>& release = found.release;
  const auto groups = storage.Groups();
  if (!groups) return CommandFailed("cannot read the groups: " + storage.LastError());
  DeviceGroup group{commandLine.name, 0, "", std::nullopt};
  bool known = false;
  for (const DeviceGroup& existing : *groups) {
    if (existing.name == commandLine.name) {
      group = existing;
      known = true;
    }
  }
  // The default group is accepted without a stored record. It then starts from the blank one
  // above, with position 0, no rule and no release, and SetGroup stores that.
  if (!known && commandLine.name != kDefaultGroup) {
    return CommandFailed("no group " + commandLine.name + " (make it with: jov-update-server group set)");
  }
  const auto rollouts = storage.Rollouts();
  if (!rollouts) return CommandFailed("cannot read the rollouts: " + storage.LastError());
  for (const RolloutRecord& rollout : *rollouts) {
    // Only these two states count as finished. Any other state, including one added later, blocks
    // the change, so the group's release is not switched by hand while a rollout is moving it.
    const bool over = rollout.state == "done" || rollout.state == "aborted";
    if (rollout.group == group.name && !over) {
      return CommandFailed("rollout " + std::to_string(rollout.id) + " of " + group.name +
                    " is not over: abort it first (jov-update-server rollout abort)");
    }
  }
  // Must be read before releaseId is overwritten on the next line, as both audit texts come from
  // the same group object.
  const std::string before = "release=" + ReleaseOf(group);
  group.releaseId = release->id;
  if (!storage.Audited(CommandLineEntry("group follow", group.name, before, "release=" + ReleaseOf(group)),
                       [&] { return storage.SetGroup(group); })) {
    return CommandFailed("cannot save the group: " + storage.LastError());
  }
  std::printf("group %s follows release %" PRId64 " \"%s\"\n", group.name.c_str(), release->id,
              EscapedForTerminal(release->name).c_str());
  return 0;
}

// Storage gives three answers here: no value for a failed call, a busyRollout that stands in the
// way, or whether a group was removed. They are tested in that order.
int RemoveGroup(Storage& storage, const CommandLine& commandLine) {
  std::optional<GroupRemoval> removal;
  // The callback succeeds as soon as storage has answered. The assignment inside it keeps the
  // answer for the checks below, which tell a busy group from an unknown one.
  if (!storage.Audited(CommandLineEntry("group remove", commandLine.name),
                       [&] { return (removal = storage.RemoveGroup(commandLine.name)).has_value(); })) {
    return CommandFailed("cannot remove the group: " + storage.LastError());
  }
  if (removal->busyRollout) {
    return CommandFailed("rollout " + std::to_string(*removal->busyRollout) + " of " + commandLine.name +
                         " is not over: abort it first (jov-update-server rollout abort)");
  }
  if (!removal->removed) return CommandFailed("no group " + commandLine.name + " (see: jov-update-server group list)");
  std::printf("group %s removed\n", commandLine.name.c_str());
  return 0;
}

int ListGroups(Storage& storage) {
  const auto groups = storage.Groups();
  if (!groups) return CommandFailed("cannot read the groups: " + storage.LastError());
  std::printf("%-8s %-20s %-8s %s\n", "POSITION", "GROUP", "RELEASE", "RULE");
  for (const DeviceGroup& group : *groups) {
    const bool fallback = group.name == kDefaultGroup;
    // The default group shows "last" and "(every other device)" in place of its stored position
    // and rule. For other groups an empty rule matches every device, so it is spelled out rather
    // than left blank.
    std::printf("%-8s %-20s %-8s %s\n", fallback ? "last" : std::to_string(group.position).c_str(),
                group.name.c_str(), group.releaseId ? std::to_string(*group.releaseId).c_str() : "-",
                fallback ? "(every other device)" : group.rule.empty() ? "(every device)" : group.rule.c_str());
  }
  return 0;
}

// Serves both pin and unpin: unpin passes an empty release to the same call. The actor is handed
// over instead of an audit entry, and the result carries the text to print either way.
int Pin(Storage& storage, const CommandLine& commandLine) {
  const ActionResult result = PinToRelease(storage, CommandLineActor(), commandLine.serial,
                                           commandLine.command == Command::kPin ? commandLine.release : "");
  if (result.status != ActionStatus::kDone) return CommandFailed(result.message);
  std::printf("%s\n", result.message.c_str());
  return 0;
}

// Works in three passes: read the file, check that each serial has an account, then write. Since
// the check covers the whole file first, one unknown serial stops the import before any tag is
// saved.
int ImportTags(Storage& storage, const CommandLine& commandLine) {
  std::vector<DeviceTags> devices;
  std::string error;
  if (!ReadTagFile(commandLine.importFrom, devices, error)) return CommandFailed(error);
  // All or nothing: a file naming serials that are no account is refused
  // whole, naming them.
  std::vector<std::string> unknown;
  for (const DeviceTags& device : devices) {
    // No value means the read failed, which ends the command. An empty hash means there is no such
    // account, which is collected so that one message can name several serials.
    const std::optional<std::string> hash = storage.AccountHash(device.serial);
    if (!hash) return CommandFailed("cannot read the accounts: " + storage.LastError());
    if (hash->empty()) unknown.push_back(device.serial);
  }
  if (!unknown.empty()) {
    std::string named;
    // At most ten serials are named. With 12 unknown, the message lists the first 10 and ends in
    // "and 2 more".
    for (std::size_t i = 0; i < unknown.size() && i < 10; ++i) named += (i == 0 ? "" : ", ") + unknown[i];
    if (unknown.size() > 10) named += " and " + std::to_string(unknown.size() - 10) + " more";
    return CommandFailed(commandLine.importFrom + ": " + std::to_string(unknown.size()) +
                         (unknown.size() == 1 ? " serial is" : " serials are") + " no account (" + named +
                         "); nothing was imported");
  }
  // One entry for the file, with the first device's write.
  const bool ok = storage.Audited(
      CommandLineEntry("import-tags", commandLine.importFrom, "", std::to_string(devices.size()) + " devices"), [&] {
        // Returning false at the first failed write makes the whole audited step fail. The serial
        // is put into error here, as storage's own message need not say which device it was. The
        // empty third argument is where ApplyTags passes tags to remove, so an import removes none
        // by name.
        for (const DeviceTags& device : devices) {
          if (!storage.SetDeviceTags(device.serial, device.tags, {})) {
            error = "cannot save the tags of " + device.serial + ": " + storage.LastError();
            return false;
          }
        }
        return true;
      });
  if (!ok) return CommandFailed(error.empty() ? storage.LastError() : error);
  std::printf("tags of %zu devices saved\n", devices.size());
  return 0;
}

}  // namespace

// Returns 1 in every case, so that a handler can print and leave with "return CommandFailed(...)".
// Callers that return something else ignore the value.
int CommandFailed(const std::string& message) {
  // A message may quote a stored name or a file's name: each line is
  // escaped, so that none reaches the terminal as a control sequence.
  std::string escaped;
  std::size_t at = 0;
  // Splitting at line breaks keeps them while the rest is escaped. For "a\nb" the loop adds "a"
  // and a line break, and the line after the loop adds "b". A message without a line break skips
  // the loop and is escaped whole.
  for (std::size_t end; (end = message.find('\n', at)) != std::string::npos; at = end + 1) {
    escaped += EscapedForTerminal(std::string_view(message).substr(at, end - at)) + "\n";
  }
  escaped += EscapedForTerminal(std::string_view(message).substr(at));
  std::fprintf(stderr, "jov-update-server: %s\n", escaped.c_str());
  return 1;
}

// Writes no audit entry itself: the tag command calls it inside its own Audited callback. With
// nothing to set or remove it succeeds without touching storage.
bool ApplyTags(Storage& storage, const CommandLine& commandLine) {
  if (commandLine.tags.empty() && commandLine.untag.empty()) return true;
  if (!storage.SetDeviceTags(commandLine.serial, commandLine.tags, commandLine.untag)) {
    CommandFailed("cannot save the tags: " + storage.LastError());
    return false;
  }
  return true;
}

// Owns the storage for the whole run; the handlers borrow it by reference, and it is released when
// this function returns.
int RunReleaseCommand(const CommandLine& commandLine) {
  std::unique_ptr<Storage> storage = OpenCommandStorage(commandLine);
  if (!storage) return 1;  // said why already
  switch (commandLine.command) {
    case Command::kReleaseCreate:
      return CreateRelease(*storage, commandLine);
    case Command::kReleaseList:
      return ListReleases(*storage);
    case Command::kReleaseShow:
      return ShowRelease(*storage, commandLine);
    case Command::kReleaseStorePrune:
      return PruneStoreCommand(*storage, commandLine);
    case Command::kGroupSet:
      return SetGroup(*storage, commandLine);
    case Command::kGroupFollow:
      return FollowRelease(*storage, commandLine);
    case Command::kGroupRemove:
      return RemoveGroup(*storage, commandLine);
    case Command::kGroupList:
      return ListGroups(*storage);
    case Command::kTag: {
      // The form of the serial is checked before the database is asked about its account, and both
      // before the audited step, so a mistyped serial leaves no entry in the log.
      if (!IsValidSerial(commandLine.serial)) return CommandFailed("not a serial number: " + commandLine.serial);
      if (const auto refused = NoAccountMessage(*storage, commandLine.serial)) return CommandFailed(*refused);
      // Tells two failures apart. If ApplyTags fails it has printed its reason and tagged turns
      // false; if tagged is still true while ok is false, the fault lies with the audit log and is
      // reported below. It starts as true so that a callback that never ran counts as the second
      // case.
      bool tagged = true;
      const bool ok = storage->Audited(
          CommandLineEntry("tag", commandLine.serial, "", TagChangeText(commandLine.tags, commandLine.untag)),
          [&] { return tagged = ApplyTags(*storage, commandLine); });
      if (!tagged) return 1;  // said why already
      return ok ? 0 : CommandFailed("cannot write the audit log: " + storage->LastError());
    }
    // Both go to one handler, which looks at the command again to decide whether a release is
    // passed on.
    case Command::kPin:
    case Command::kUnpin:
      return Pin(*storage, commandLine);
    case Command::kImportTags:
      return ImportTags(*storage, commandLine);
    // A new rollout command has to be listed here as well as in RunRolloutCommand, or it ends in
    // the default case below.
    case Command::kRolloutStart:
    case Command::kRolloutPause:
    case Command::kRolloutResume:
    case Command::kRolloutAbort:
    case Command::kRolloutStatus:
      return RunRolloutCommand(*storage, commandLine);
    case Command::kRootAdd:
    case Command::kReleaseDocument:
    case Command::kReleaseSignatures:
    case Command::kReleaseSign:
      return RunSigningCommand(*storage, commandLine);
    default:
      return CommandFailed("not a release command");
  }
}

}  // namespace jov_server
