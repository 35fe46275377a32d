/*
 * Counts events in relaxed atomic counters and writes them out as text when asked. Each event adds
 * to a slot of a fixed array, picked by enum value, or by route index and status code. Text()
 * later walks the same arrays in the same order and turns the indexes back into label values with
 * NameOf and the route names. Durations are kept as whole microseconds and become seconds only in
 * the output.
 */
#include "server/common/metrics.h"

#include <cstdio>

namespace jov_server {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string Seconds(std::uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
  return text;
}

// %g drops trailing zeros, so the bounds read "0.005", "0.5" and "10".
std::string Bound(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Relaxed order is enough because each counter stands alone: no other data is published through
// it.
std::uint64_t Read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

// The names stand in the order of the enum's values, here and in the overloads below. A new value
// needs its name at the same place, and kCount must not be passed, as it would read past the
// table.
const char* NameOf(CheckResult result) {
  static const char* const kNames[] = {"list", "client", "refused", "throttled", "unavailable", "no_list"};
  return kNames[static_cast<std::size_t>(result)];
}

const char* NameOf(LoginKind kind) {
  static const char* const kNames[] = {"device", "status_page", "token"};
  return kNames[static_cast<std::size_t>(kind)];
}

const char* NameOf(Refusal refusal) {
  static const char* const kNames[] = {"wrong", "throttled"};
  return kNames[static_cast<std::size_t>(refusal)];
}

const char* NameOf(OutcomeKind outcome) {
  static const char* const kNames[] = {"succeeded", "failed", "ended"};
  return kNames[static_cast<std::size_t>(outcome)];
}

std::string MetricLabel(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricHead(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// routeNames_ is declared before routes_, so it is already filled when its size is taken. The
// counters hold atomics, which cannot be moved, so the vector gets its final size here and is
// never resized.
ServerMetrics::ServerMetrics(std::vector<std::string> routeNames)
    : routeNames_(std::move(routeNames)), routes_(routeNames_.size()) {}

void ServerMetrics::Request(std::size_t route, int status, std::chrono::steady_clock::duration took) {
  // Without any route, size() - 1 below would wrap round to a huge index.
  if (routes_.empty()) return;
  RouteCounters& counters = routes_[route < routes_.size() ? route : routes_.size() - 1];
  // A status outside 100 to 599 has no slot and is left out of the codes, but its duration is
  // still counted below.
  if (status >= kLowestCode && status < kLowestCode + kCodes) Add(counters.codes[static_cast<std::size_t>(status - kLowestCode)]);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const std::uint64_t spent = micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
  // Finds the first bound that is not below the time: 7 ms is 7000 µs, which exceeds 5000 but not
  // 10000, so bucket 1. 12 s exceeds all eleven bounds and ends in bucket 11, the one for +Inf.
  std::size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && static_cast<double>(spent) > kDurationBuckets[bucket] * 1e6) ++bucket;
  Add(counters.buckets[bucket]);
  counters.micros.fetch_add(spent, std::memory_order_relaxed);
}

// The counters go on moving while they are read, so the text is no snapshot of a single moment.
std::string ServerMetrics::Text() const {
  std::string text;
  text += MetricHead("jov_update_checks_total", "counter",
                     "Update checks answered since the start, by result: list or client (the newer tool's address) "
                     "sent, refused, throttled, unavailable (database down), no_list (nothing published).");
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    text += std::string("jov_update_checks_total{result=\"") + NameOf(static_cast<CheckResult>(i)) + "\"} " +
            Number(Read(checks_[i])) + "\n";
  }
  text += MetricHead("jov_update_outcomes_total", "counter",
                     "Update ends recorded since the start, by the outcome stored for them.");
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    text += std::string("jov_update_outcomes_total{outcome=\"") + NameOf(static_cast<OutcomeKind>(i)) + "\"} " +
            Number(Read(outcomes_[i])) + "\n";
  }
  text += MetricHead("jov_logins_refused_total", "counter",
                     "Logins refused since the start: devices, the status page and API tokens, for a wrong "
                     "secret or by the throttle.");
  for (std::size_t k = 0; k < Index(LoginKind::kCount); ++k) {
    for (std::size_t r = 0; r < Index(Refusal::kCount); ++r) {
      // The same row-by-row index as in LoginRefused: a throttled token is 2 * 2 + 1 = 5, the last
      // of six slots.
      text += std::string("jov_logins_refused_total{login=\"") + NameOf(static_cast<LoginKind>(k)) + "\",reason=\"" +
              NameOf(static_cast<Refusal>(r)) + "\"} " + Number(Read(refusals_[k * Index(Refusal::kCount) + r])) +
              "\n";
    }
  }

  text += MetricHead("jov_requests_total", "counter", "Requests answered since the start, by route and status code.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    for (std::size_t c = 0; c < routes_[r].codes.size(); ++c) {
      const std::uint64_t count = Read(routes_[r].codes[c]);
      // Only codes that occurred get a line; otherwise each route would print 500 of them.
      if (count == 0) continue;
      text += "jov_requests_total{route=\"" + MetricLabel(routeNames_[r]) + "\",code=\"" +
              std::to_string(static_cast<int>(c) + kLowestCode) + "\"} " + Number(count) + "\n";
    }
  }
  text += MetricHead("jov_request_duration_seconds", "histogram",
                     "Time from a request's head to its reply being handed to the network, by route.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const std::string route = "route=\"" + MetricLabel(routeNames_[r]) + "\"";
    std::uint64_t cumulated = 0;
    for (std::size_t b = 0; b < routes_[r].buckets.size(); ++b) {
      // The format wants each bucket to include all smaller ones: stored counts of 3, 2 and 0 are
      // printed as 3, 5 and 5.
      cumulated += Read(routes_[r].buckets[b]);
      const std::string le = b < kDurationBuckets.size() ? Bound(kDurationBuckets[b]) : "+Inf";
      text += "jov_request_duration_seconds_bucket{" + route + ",le=\"" + le + "\"} " + Number(cumulated) + "\n";
    }
    text += "jov_request_duration_seconds_sum{" + route + "} " + Seconds(Read(routes_[r].micros)) + "\n";
    // The count is the total just summed, not a counter of its own, so it equals the +Inf bucket
    // even if requests arrive during the output.
    text += "jov_request_duration_seconds_count{" + route + "} " + Number(cumulated) + "\n";
  }

  // Holds references because atomics cannot be copied; the three loops below read the live
  // counters through them.
  const struct {
    const char* name;
    const PoolCounters& counters;
  } pools[] = {{"database", databasePool_}, {"passwords", passwordPool_}, {"streams", streamPool_}};
  text += MetricHead("jov_pool_jobs_total", "counter",
                     "Requests queued for a thread of a pool (database: requests that use the database; "
                     "passwords: logins; streams: the pieces of exports and archives).");
  for (const auto& pool : pools) {
    text += std::string("jov_pool_jobs_total{pool=\"") + pool.name + "\"} " + Number(Read(pool.counters.jobs)) + "\n";
  }
  text += MetricHead("jov_pool_refused_total", "counter",
                     "Requests answered busy by a pool: its queue was full, or they waited past the deadline.");
  for (const auto& pool : pools) {
    text += std::string("jov_pool_refused_total{pool=\"") + pool.name + "\",reason=\"full\"} " +
            Number(Read(pool.counters.full)) + "\n";
    text += std::string("jov_pool_refused_total{pool=\"") + pool.name + "\",reason=\"late\"} " +
            Number(Read(pool.counters.late)) + "\n";
  }
  text += MetricHead("jov_pool_wait_seconds_total", "counter", "Time requests waited for a pool's thread, in all.");
  for (const auto& pool : pools) {
    text += std::string("jov_pool_wait_seconds_total{pool=\"") + pool.name + "\"} " +
            Seconds(Read(pool.counters.waitMicros)) + "\n";
  }
  return text;
}

}  // namespace jov_server
