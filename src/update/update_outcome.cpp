/*
 * Keeps the first failure reported and renders it, or success, as header fields for the end
 * request.
 */
#include "update/update_outcome.h"

#include "protocol/requests.h"

void UpdateOutcome::Fail(TextId text, int entry) {
  // Returning here keeps text_ and entry_ a pair from the same call.
  if (failed_) return;
  failed_ = true;
  text_ = text;
  entry_ = entry;
}

std::vector<std::string> UpdateOutcome::HeaderLines() const {
  const std::string outcome = std::string(kHeaderUpdateOutcome) + ": ";
  if (!failed_) return {outcome + kOutcomeOk};
  const std::string failure = std::string(kHeaderUpdateFailure) + ": text=" +
                              std::to_string(static_cast<int>(text_)) + "; entry=" + std::to_string(entry_);
  return {outcome + kOutcomeFailed, failure};
}
