// What an operator may change on the fleet, from the console, the API or
// the command line alike: pause, resume or abort a rollout, pin or unpin a
// device, change its tags. Each change is checked first and written with
// its audit entry naming who made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

// Who acts: the kind ("command line", "operator", "token") and the name
// (the system user, the operator, the token).
struct Actor {
  std::string kind;
  std::string name;
};

AuditEntry EntryBy(const Actor& actor, std::string action, std::string target, std::string before = {},
                   std::string after = {});

// A release's number, or "none", as messages name it.
std::string ReleaseText(const std::optional<std::int64_t>& release);

// Why `serial` is no account's (or cannot be told); none when it is one.
std::optional<std::string> NoAccountMessage(Storage& storage, std::string_view serial);
std::string NoAccountText(std::string_view serial);

enum class ActionStatus { kDone, kBadRequest, kNotFound, kConflict, kUnavailable };

struct ActionResult {
  ActionStatus status = ActionStatus::kDone;
  std::string message;  // what was done, or why not, for a person
};

// `action`: "pause", "resume" or "abort"; `rollout` its number as text.
ActionResult ChangeRolloutState(Storage& storage, const Actor& actor, std::string_view rollout,
                                std::string_view action);

// `release` as a person names it (releases/release_reference.h); "" unpins.
ActionResult PinToRelease(Storage& storage, const Actor& actor, std::string_view serial, std::string_view release);
// By the release's number only, as the console's form posts it; none unpins.
ActionResult PinToReleaseNumber(Storage& storage, const Actor& actor, std::string_view serial,
                                std::optional<std::int64_t> number);

using TagList = std::vector<std::pair<std::string, std::string>>;
// "NAME=VALUE" of a device tag; false with a message when it is not one.
bool ParseTag(const std::string& text, std::pair<std::string, std::string>& tag, std::string& error);
// "model=JOV-R2 customer=acme -site", as the audit log shows a change.
std::string TagChangeText(const TagList& set, const std::vector<std::string>& remove);
// A change of tags as a form sends it: `setText` "NAME=VALUE ..." and
// `removeText` "NAME ...", separated by spaces; false with a message.
bool ParseTagChange(const std::string& setText, const std::string& removeText, TagList& set,
                    std::vector<std::string>& remove, std::string& error);
ActionResult ChangeTags(Storage& storage, const Actor& actor, std::string_view serial, const TagList& set,
                        const std::vector<std::string>& remove);

}  // namespace jov_server
