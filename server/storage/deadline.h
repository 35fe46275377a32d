// How long the database may keep a request waiting before it is answered
// 503: each step (getting a connection, connecting, each statement, a
// lock held by another process) and all of a request's calls together.
// Set here, once.
#pragma once

#include <chrono>

namespace jov_server {

inline constexpr std::chrono::seconds kDatabaseDeadline{3};

// The time a request may spend waiting for the database over all its
// calls, so that one that makes several calls during an outage is not kept
// for each in turn. It lives on the thread that serves the request; calls
// made without one (the command line, the housekeeping) have each their
// own deadline only.
class DatabaseBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // What one request may spend: a little over one step's deadline, as
  // PostgreSQL's own statement timeout answers first while it runs.
  static constexpr Clock::duration kPerRequest = kDatabaseDeadline + std::chrono::seconds(1);

  // Spends from `left`, which the request keeps from one thread to the
  // next (a login's throttle check, then its password check).
  explicit DatabaseBudget(Clock::duration& left);
  ~DatabaseBudget();
  DatabaseBudget(const DatabaseBudget&) = delete;
  DatabaseBudget& operator=(const DatabaseBudget&) = delete;

  // When a call starting now must end: after `perCall`, or sooner when the
  // request's budget runs out first.
  static Clock::time_point CallEnd(Clock::duration perCall);
  // A call took `spent`.
  static void Spent(Clock::duration spent);

 private:
  Clock::duration& left_;
  DatabaseBudget* outer_;
};

// Counts a call's time against the request's budget when it ends.
class DatabaseCallTimer {
 public:
  DatabaseCallTimer() : start_(DatabaseBudget::Clock::now()) {}
  ~DatabaseCallTimer() { DatabaseBudget::Spent(DatabaseBudget::Clock::now() - start_); }
  DatabaseCallTimer(const DatabaseCallTimer&) = delete;
  DatabaseCallTimer& operator=(const DatabaseCallTimer&) = delete;

 private:
  DatabaseBudget::Clock::time_point start_;
};

}  // namespace jov_server
