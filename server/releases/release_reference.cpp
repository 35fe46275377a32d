/*
 * Resolves a release's number or name, as given in a reference, to one release, and reports the
 * outcome as a FoundRelease with a message for failures. Unmarked digits are looked up both ways,
 * and two different hits are refused rather than guessed between. UsableRelease is a further step
 * that turns a retired release down.
 */
#include "server/releases/release_reference.h"

#include "server/common/clock.h"

namespace jov_server {

namespace {

constexpr const char* kSeeList = " (see: jov-update-server release list)";

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

FoundRelease Unreadable(Storage& storage) {
  return {ReleaseLookup::kUnavailable, std::nullopt, "cannot read the releases: " + storage.LastError()};
}

FoundRelease Found(const ReleaseRecord& release) { return {ReleaseLookup::kFound, release, ""}; }

}  // namespace

std::optional<std::int64_t> ReleaseNumberOf(std::string_view text) {
  // 18 digits stay below 2^63 (about 9.2e18, which has 19), so stoll cannot overflow and throw.
  if (!AllDigits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(std::string(text));
}

bool NameReadsAsNumber(std::string_view name) {
  // "#12" counts too, since a leading # marks a number in a reference.
  if (!name.empty() && name.front() == '#') name.remove_prefix(1);
  return AllDigits(name);
}

FoundRelease FindReleaseByNumber(Storage& storage, std::int64_t number) {
  const auto numbered = storage.ReleaseNumbered(number);
  // The outer optional is empty when the read failed, the inner one when there is no such release.
  if (!numbered) return Unreadable(storage);
  if (!*numbered) return {ReleaseLookup::kNone, std::nullopt, "no release number " + std::to_string(number) + kSeeList};
  return Found(**numbered);
}

FoundRelease FindReleaseByReference(Storage& storage, std::string_view reference) {
  const bool marked = !reference.empty() && reference.front() == '#';
  const std::string_view digits = marked ? reference.substr(1) : reference;
  if (marked || AllDigits(digits)) {
    const std::optional<std::int64_t> number = ReleaseNumberOf(digits);
    if (!number) {
      return {ReleaseLookup::kNone, std::nullopt, "no release number " + std::string(digits) + kSeeList};
    }
    FoundRelease byNumber = FindReleaseByNumber(storage, *number);
    // A # rules names out, so the answer stands. Without it even a number not found goes on, as a
    // name may still match.
    if (marked || byNumber.lookup == ReleaseLookup::kUnavailable) return byNumber;
    // Only an older database holds a name of digits.
    const auto named = storage.ReleaseNamed(reference);
    if (!named) return Unreadable(storage);
    // With release 12 and another, number 30, named "12", the reference "12" is refused and the
    // message offers #30 and #12. If number 12 does not exist, only #30 is offered. A release 12
    // that is itself named "12" is no conflict.
    if (*named && (!byNumber.release || (*named)->id != byNumber.release->id)) {
      std::string message = "\"" + std::string(reference) + "\" is ";
      if (byNumber.release) {
        message += "release number " + std::string(digits) + " (\"" + byNumber.release->name + "\") and ";
      }
      message += "the name of release number " + std::to_string((*named)->id) + ": say #" +
                 std::to_string((*named)->id) + " for that one" +
                 (byNumber.release ? ", #" + std::string(digits) + " for number " + std::string(digits) : "");
      return {ReleaseLookup::kAmbiguous, std::nullopt, message};
    }
    return byNumber;
  }
  const auto named = storage.ReleaseNamed(reference);
  if (!named) return Unreadable(storage);
  if (!*named) return {ReleaseLookup::kNone, std::nullopt, "no release named " + std::string(reference) + kSeeList};
  return Found(**named);
}

FoundRelease UsableRelease(FoundRelease found) {
  // The lookup is tested first because the other outcomes carry no record to read; they pass
  // through with their own message.
  if (found.lookup != ReleaseLookup::kFound || found.release->retired == 0) return found;
  const ReleaseRecord& release = *found.release;
  return {ReleaseLookup::kRetired, std::nullopt,
          "release " + std::to_string(release.id) + " \"" + release.name + "\" was retired on " +
              UtcText(release.retired, "%Y-%m-%d") + " (unused for the retention policy's days): its files are gone; "
              "make a new release of them"};
}

}  // namespace jov_server
