// What this instance counted since it started, for GET /metrics: update
// checks, reported outcomes, refused logins, requests by route and status
// with their durations, and the job pools' queues. Every label set is
// fixed here or by the routes' names, so a client cannot grow the output.
// Lock-free counters: the network threads add to them on every reply.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

// A job pool's queue: jobs taken, refused because the queue was full,
// started too late to run, and the time they waited in all.
struct PoolCounters {
  std::atomic<std::uint64_t> jobs{0};
  std::atomic<std::uint64_t> full{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> waitMicros{0};
};

enum class CheckResult { kList, kClient, kRefused, kThrottled, kUnavailable, kNoList, kCount };
enum class LoginKind { kDevice, kStatusPage, kToken, kCount };
enum class Refusal { kWrong, kThrottled, kCount };
// As update_outcomes.outcome names them.
enum class OutcomeKind { kSucceeded, kFailed, kEnded, kCount };

template <typename E>
constexpr std::size_t Index(E e) {
  return static_cast<std::size_t>(e);
}

const char* NameOf(CheckResult result);
const char* NameOf(LoginKind kind);
const char* NameOf(Refusal refusal);
const char* NameOf(OutcomeKind outcome);

// The request duration histogram's upper bounds, in seconds.
inline constexpr std::array<double, 11> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1.0,  2.5,   5.0,  10.0};

class ServerMetrics {
 public:
  static constexpr int kLowestCode = 100;
  static constexpr int kCodes = 500;  // 100 to 599

  // The routes' names, by the index RouteTraits gives; the last is the
  // one of paths no route serves.
  explicit ServerMetrics(std::vector<std::string> routeNames);

  void Check(CheckResult result) { Add(checks_[Index(result)]); }
  void LoginRefused(LoginKind kind, Refusal refusal) {
    Add(refusals_[Index(kind) * Index(Refusal::kCount) + Index(refusal)]);
  }
  void Outcome(OutcomeKind outcome) { Add(outcomes_[Index(outcome)]); }
  // A reply sent: its route (an index below RouteCount, others count as
  // the last), its status and how long the request took until then.
  void Request(std::size_t route, int status, std::chrono::steady_clock::duration took);

  PoolCounters& DatabasePool() { return databasePool_; }
  PoolCounters& PasswordPool() { return passwordPool_; }
  PoolCounters& StreamPool() { return streamPool_; }

  // The counters in the text exposition format, HELP and TYPE included.
  std::string Text() const;

 private:
  struct RouteCounters {
    std::array<std::atomic<std::uint64_t>, kCodes> codes{};
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};  // not cumulated; last: +Inf
    std::atomic<std::uint64_t> micros{0};
  };

  static void Add(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  std::vector<std::string> routeNames_;
  std::vector<RouteCounters> routes_;
  std::array<std::atomic<std::uint64_t>, Index(CheckResult::kCount)> checks_{};
  std::array<std::atomic<std::uint64_t>, Index(LoginKind::kCount) * Index(Refusal::kCount)> refusals_{};
  std::array<std::atomic<std::uint64_t>, Index(OutcomeKind::kCount)> outcomes_{};
  PoolCounters databasePool_;
  PoolCounters passwordPool_;
  PoolCounters streamPool_;
};

// Helpers of the exposition format, shared with the database's gauges.
// A label value with "\", '"' and line feeds escaped.
std::string MetricLabel(std::string_view value);
// "# HELP name text\n# TYPE name type\n".
std::string MetricHead(const char* name, const char* type, const char* help);

}  // namespace jov_server
