/*
 * Reads how an update ended from two header fields of the tool's end request. The failure field is
 * parsed only when the outcome field says failed, and any other outcome text leaves the default
 * kUnreported.
 */
#include "server/routes/update_outcome.h"

#include <charconv>

#include "protocol/requests.h"

namespace jov_server {

namespace {

// The number after "name=" in "text=70; entry=3", if it is one.
std::optional<long> FieldOf(const std::string& header, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const std::size_t at = header.find(key);
  // The key must open the header or follow a space or semicolon, so the "text=" inside
  // "context=70" is not taken for the field.
  if (at == std::string::npos || (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';')) return std::nullopt;
  const char* begin = header.data() + at + key.size();
  const char* end = header.data() + header.size();
  long value = 0;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // The number must run up to a semicolon or the end: "70; entry=3" gives 70, "70x" gives nothing.
  if (ec != std::errc() || stop == begin || (stop != end && *stop != ';')) return std::nullopt;
  return value;
}

}  // namespace

ReportedOutcome OutcomeOf(const HttpRequest& request, const EntryList& list) {
  ReportedOutcome reported;
  const std::string outcome = request.Header(kHeaderUpdateOutcome);
  if (outcome == kOutcomeOk) {
    reported.outcome = UpdateOutcome::kSucceeded;
  } else if (outcome == kOutcomeFailed) {
    reported.outcome = UpdateOutcome::kFailed;
    const std::string failure = request.Header(kHeaderUpdateFailure);
    const std::optional<long> text = FieldOf(failure, "text");
    const std::optional<long> entry = FieldOf(failure, "entry");
    reported.reason = text && *text >= 0 && *text < 100000 ? "message " + std::to_string(*text) : "no reason given";
    // The number indexes the list, so it is checked against its size first: with three entries,
    // entry 3 adds nothing to the reason.
    if (entry && *entry >= 0 && static_cast<std::size_t>(*entry) < list.size()) {
      reported.reason += " at entry " + std::to_string(*entry) + " (" + list[static_cast<std::size_t>(*entry)].publishedPath + ")";
    } else if (entry && *entry == -1) {
      reported.reason += " before any entry";
    }
  }
  return reported;
}

}  // namespace jov_server
