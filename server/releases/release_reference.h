// How a person names a release on the command line and in the API, one
// rule everywhere so that one is never taken for another:
//   - "#N" is the release numbered N, always;
//   - a value of digits is the release numbered N; when an older
//     release is named those very digits (names of digits are refused
//     since), the value is refused as ambiguous, naming both;
//   - any other value is a name, and only a name.
// The console's forms post the number in a field read only as a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/storage/storage.h"

namespace jov_server {

enum class ReleaseLookup { kFound, kNone, kAmbiguous, kUnavailable, kRetired };

struct FoundRelease {
  ReleaseLookup lookup = ReleaseLookup::kNone;
  std::optional<ReleaseRecord> release;  // when found
  std::string message;                   // why not, for a person
};

FoundRelease FindReleaseByReference(Storage& storage, std::string_view reference);
FoundRelease FindReleaseByNumber(Storage& storage, std::int64_t number);

// A release found, to be given to a group, a pin or a rollout or to be
// signed: kRetired instead when it was retired (its files are gone).
FoundRelease UsableRelease(FoundRelease found);

// A number as text ("12", at most 18 digits, no sign); none otherwise.
std::optional<std::int64_t> ReleaseNumberOf(std::string_view text);

// Whether a new release's name would read as a number ("12", "#12").
bool NameReadsAsNumber(std::string_view name);

}  // namespace jov_server
