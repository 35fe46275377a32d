/*
 * Checks and carries out what an operator asks for on rollouts, pins and tags, and words the
 * outcome. Each change refuses bad input first, then looks at the stored state, and then hands
 * Storage::Audited its audit entry together with the write to run. Refusals and database errors
 * come back as a status with a sentence for a person. The two ways to name a release for a pin
 * meet in Pin, and pins and tags share one account check.
 */
#include "server/fleet/fleet_actions.h"

#include <algorithm>
#include <cinttypes>

#include "server/common/clock.h"
#include "server/common/serial_number.h"
#include "server/releases/group_rule.h"
#include "server/releases/release_reference.h"

namespace jov_server {

namespace {

ActionResult Failed(ActionStatus status, std::string message) { return {status, std::move(message)}; }

// Call it straight after the failed read: the reason is taken from LastError at that moment.
ActionResult Unreadable(Storage& storage, const std::string& what) {
  return Failed(ActionStatus::kUnavailable, "cannot read the " + what + ": " + storage.LastError());
}

}  // namespace

std::string NoAccountText(std::string_view serial) {
  return "no account " + std::string(serial) + " (add it first: jov-update-server add-account)";
}

// AccountHash answers in three ways: none when the read failed, an empty string when there is no
// such account, and the hash when there is one. The first two must stay apart, or a database error
// would tell the operator to add an account that exists.
std::optional<std::string> NoAccountMessage(Storage& storage, std::string_view serial) {
  const std::optional<std::string> hash = storage.AccountHash(serial);
  if (!hash) return "cannot read the accounts: " + storage.LastError();
  if (hash->empty()) return NoAccountText(serial);
  return std::nullopt;
}

namespace {

// A pin or a tag is for a device that can log in: one for a serial that
// is no account would wait unseen for a device of that name.
std::optional<ActionResult> RefusedUnlessAccount(Storage& storage, std::string_view serial) {
  // The same three answers as in NoAccountMessage, here with a status, so that a failed read
  // (kUnavailable) can be told from a missing account (kNotFound).
  const std::optional<std::string> hash = storage.AccountHash(serial);
  if (!hash) return Unreadable(storage, "accounts");
  if (hash->empty()) return Failed(ActionStatus::kNotFound, NoAccountText(serial));
  return std::nullopt;
}

}  // namespace

std::string ReleaseText(const std::optional<std::int64_t>& release) {
  return release ? std::to_string(*release) : std::string("none");
}

// The time is taken when the entry is built, so build it right before the write it belongs to.
AuditEntry EntryBy(const Actor& actor, std::string action, std::string target, std::string before,
                   std::string after) {
  AuditEntry entry;
  entry.at = UnixSeconds();
  entry.actorKind = actor.kind;
  entry.actor = actor.name;
  entry.action = std::move(action);
  entry.target = std::move(target);
  entry.before = std::move(before);
  entry.after = std::move(after);
  return entry;
}

// Works on a copy of the stored rollout: the action decides the new state and from which states it
// is allowed, and the write gets the state and wave that were read, so that a rollout changed in
// between is reported and not overwritten unnoticed.
ActionResult ChangeRolloutState(Storage& storage, const Actor& actor, std::string_view rolloutNumber,
                                std::string_view action) {
  if (action != "pause" && action != "resume" && action != "abort") {
    return Failed(ActionStatus::kBadRequest, "a rollout is paused, resumed or aborted, not \"" + std::string(action) + "\"");
  }
  const auto rollouts = storage.Rollouts();
  if (!rollouts) return Unreadable(storage, "rollouts");
  for (const RolloutRecord& rollout : *rollouts) {
    // Compared as text, so the number must be written exactly as std::to_string writes it: "07"
    // does not find rollout 7 and ends in kNotFound.
    if (std::to_string(rollout.id) != rolloutNumber) continue;
    RolloutRecord next = rollout;
    bool allowed = false;
    if (action == "pause") {
      allowed = rollout.state == "running";
      next.state = "paused";
    } else if (action == "resume") {
      // A halted rollout goes on once the maker has looked into why.
      allowed = rollout.state == "paused" || rollout.state == "halted";
      next.state = "running";
      // The release section prints `why` whenever it is not empty, so a resumed rollout would go
      // on showing the reason of its halt.
      next.why.clear();
    } else {
      // Abort is allowed from the three states that pause and resume deal with. An aborted rollout
      // matches none of the three actions, so nothing here brings it back.
      allowed = rollout.state == "running" || rollout.state == "paused" || rollout.state == "halted";
      next.state = "aborted";
      next.ended = UnixSeconds();
    }
    const std::string name = "rollout " + std::string(rolloutNumber);
    if (!allowed) return Failed(ActionStatus::kConflict, name + " is " + rollout.state);
    // Two layers of answer: none means that the update failed, which makes the callback return
    // false; a value of false means that the rollout was no longer in the state and wave read
    // above, reported below as a conflict to try again.
    std::optional<bool> changed;
    const bool ok = storage.Audited(
        EntryBy(actor, "rollout " + std::string(action), name, "state=" + rollout.state, "state=" + next.state),
        [&] { return (changed = storage.UpdateRollout(next, rollout.state, rollout.wave)).has_value(); });
    if (!ok) return Failed(ActionStatus::kUnavailable, "cannot change the rollout: " + storage.LastError());
    if (!*changed) return Failed(ActionStatus::kConflict, name + " changed meanwhile; try again");
    if (next.state == "aborted") {
      return {ActionStatus::kDone, name + " aborted: the group " + rollout.group +
                                       "'s devices get release " + ReleaseText(rollout.previousReleaseId) +
                                       " at their next update"};
    }
    return {ActionStatus::kDone, name + " " + next.state};
  }
  return Failed(ActionStatus::kNotFound, "no rollout " + std::string(rolloutNumber));
}

namespace {

// No default case, so that a compiler can warn when a new lookup result is not handled. A retired
// release is a conflict and not kNotFound, because the number does exist.
ActionStatus StatusOf(ReleaseLookup lookup) {
  switch (lookup) {
    case ReleaseLookup::kFound: return ActionStatus::kDone;
    case ReleaseLookup::kNone: return ActionStatus::kNotFound;
    case ReleaseLookup::kAmbiguous: return ActionStatus::kBadRequest;
    case ReleaseLookup::kRetired: return ActionStatus::kConflict;
    case ReleaseLookup::kUnavailable: break;
  }
  return ActionStatus::kUnavailable;
}

// `found` none: unpin.
ActionResult Pin(Storage& storage, const Actor& actor, std::string_view serial, const std::optional<FoundRelease>& found) {
  if (!IsValidSerial(serial)) return Failed(ActionStatus::kBadRequest, "not a serial number: " + std::string(serial));
  // Lookup failures are passed in and refused here, so that both callers can hand over their
  // lookup's result untested.
  if (found && found->lookup != ReleaseLookup::kFound) return Failed(StatusOf(found->lookup), found->message);
  // Unpinning needs no account: it clears what an older version let in.
  if (found) {
    if (auto refused = RefusedUnlessAccount(storage, serial)) return *refused;
  }
  std::optional<std::int64_t> releaseId;
  // The lookup is kFound from here on, and that is what allows `release` to be read without a
  // test.
  if (found) releaseId = found->release->id;
  // A pin's entry has an empty `before` and, for release 12, "release=12" as `after`; an unpin
  // leaves both empty.
  const AuditEntry entry = releaseId ? EntryBy(actor, "pin", std::string(serial), "", "release=" + std::to_string(*releaseId))
                                     : EntryBy(actor, "unpin", std::string(serial));
  if (!storage.Audited(entry, [&] { return storage.PinDevice(serial, releaseId); })) {
    return Failed(ActionStatus::kUnavailable, "cannot save the pin: " + storage.LastError());
  }
  if (releaseId) return {ActionStatus::kDone, std::string(serial) + " is pinned to release " + std::to_string(*releaseId)};
  return {ActionStatus::kDone, std::string(serial) + " follows its group again"};
}

}  // namespace

// The serial is checked before the release is looked up, so that a mistyped serial is reported as
// such even when the release is wrong too. Pin checks it again for the unpin path, which skips
// this check.
ActionResult PinToRelease(Storage& storage, const Actor& actor, std::string_view serial, std::string_view release) {
  if (release.empty()) return Pin(storage, actor, serial, std::nullopt);
  if (!IsValidSerial(serial)) return Failed(ActionStatus::kBadRequest, "not a serial number: " + std::string(serial));
  return Pin(storage, actor, serial, UsableRelease(FindReleaseByReference(storage, release)));
}

// Only a missing number unpins; 0 is looked up like any other number.
ActionResult PinToReleaseNumber(Storage& storage, const Actor& actor, std::string_view serial,
                                std::optional<std::int64_t> number) {
  if (!number) return Pin(storage, actor, serial, std::nullopt);
  if (!IsValidSerial(serial)) return Failed(ActionStatus::kBadRequest, "not a serial number: " + std::string(serial));
  return Pin(storage, actor, serial, UsableRelease(FindReleaseByNumber(storage, *number)));
}

// Splits at the first "=": "site=lab" gives the pair site and lab, and in "a=b=c" the value to
// check is "b=c". On failure `tag` keeps what it held and only `error` is set.
bool ParseTag(const std::string& text, std::pair<std::string, std::string>& tag, std::string& error) {
  const std::size_t equals = text.find('=');
  // The npos test must stay first: npos + 1 wraps to 0, so the value would be the whole text.
  if (equals == std::string::npos || !IsTagWord(text.substr(0, equals)) || !IsTagWord(text.substr(equals + 1)) ||
      text.substr(0, equals) == "serial") {
    error = "\"" + text + "\" is not a tag NAME=VALUE (letters, digits and -_.:/+@, at most 64 each; not serial)";
    return false;
  }
  tag = {text.substr(0, equals), text.substr(equals + 1)};
  return true;
}

// The item that starts the text gets no space before it, whichever list it is from: with nothing
// to set, removing site and rack gives "-site -rack".
std::string TagChangeText(const TagList& set, const std::vector<std::string>& remove) {
  std::string change;
  for (const auto& [name, value] : set) change += (change.empty() ? "" : " ") + name + "=" + value;
  for (const std::string& name : remove) change += (change.empty() ? "-" : " -") + name;
  return change;
}

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    // After the last word find_first_of gives npos; the minimum turns it into the text's length.
    // For "a  b" the words end at 1 and 4, and the next search from 4 finds nothing and ends the
    // loop.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

// Adds to `set` but replaces `remove`. It stops at the first bad word, when `set` already holds
// the tags before it and `remove` is untouched, so drop both on false. The names to remove are not
// checked here but in ChangeTags.
bool ParseTagChange(const std::string& setText, const std::string& removeText, TagList& set,
                    std::vector<std::string>& remove, std::string& error) {
  for (const std::string& word : Words(setText)) {
    std::pair<std::string, std::string> tag;
    if (!ParseTag(word, tag, error)) return false;
    set.push_back(std::move(tag));
  }
  remove = Words(removeText);
  return true;
}

// Takes the tags to set as ParseTag let them through and checks only the names to remove. All
// checks of the input come before the account is read.
ActionResult ChangeTags(Storage& storage, const Actor& actor, std::string_view serial, const TagList& set,
                        const std::vector<std::string>& remove) {
  if (!IsValidSerial(serial)) return Failed(ActionStatus::kBadRequest, "not a serial number: " + std::string(serial));
  for (const std::string& name : remove) {
    if (!IsTagWord(name)) return Failed(ActionStatus::kBadRequest, "\"" + name + "\" is not a tag name");
  }
  if (set.empty() && remove.empty()) return Failed(ActionStatus::kBadRequest, "no tag to set or remove");
  if (auto refused = RefusedUnlessAccount(storage, serial)) return *refused;
  // The entry holds the change asked for, not the tags the device had: its `before` stays empty.
  const bool ok = storage.Audited(EntryBy(actor, "tag", std::string(serial), "", TagChangeText(set, remove)),
                                  [&] { return storage.SetDeviceTags(serial, set, remove); });
  if (!ok) return Failed(ActionStatus::kUnavailable, "cannot save the tags: " + storage.LastError());
  return {ActionStatus::kDone, "tags of " + std::string(serial) + " saved"};
}

}  // namespace jov_server
