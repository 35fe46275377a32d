/*
 * Each thread points at its innermost live budget, so budgets must be destroyed on the thread that
 * made them, in reverse order.
 */
#include "server/storage/deadline.h"

#include <algorithm>

namespace jov_server {

namespace {

thread_local DatabaseBudget* current = nullptr;

}  // namespace

DatabaseBudget::DatabaseBudget(Clock::duration& left) : left_(left), outer_(current) { current = this; }

DatabaseBudget::~DatabaseBudget() { current = outer_; }

DatabaseBudget::Clock::time_point DatabaseBudget::CallEnd(Clock::duration perCall) {
  const Clock::duration allowed = current == nullptr ? perCall : std::min(perCall, current->left_);
  // An overspent budget is negative; the call then ends now.
  return Clock::now() + std::max(allowed, Clock::duration::zero());
}

void DatabaseBudget::Spent(Clock::duration spent) {
  if (current != nullptr) current->left_ -= spent;
}

}  // namespace jov_server
