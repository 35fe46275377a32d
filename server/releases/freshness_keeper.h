// The freshness document: which releases are current, signed online by
// the service's freshness key with a version that only grows and a short
// expiry, so that a device can tell a release withdrawn, an old document
// replayed or a service frozen in time. Every instance keeps it: in the
// rollout keeper's rounds, and at once when a device's release is not in
// the newest (a group just moved). A new one is made when what it would
// say differs from the newest, when less than half the newest's life is
// left, or when the newest is not signed with the key in use; two
// instances that make the same version at once make it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"

namespace jov_server {

inline constexpr std::int64_t kDefaultFreshnessDays = 7;
// Freshness documents kept besides the newest (only the newest is served).
inline constexpr std::size_t kFreshnessKept = 10;

enum class FreshnessState {
  kCurrent,       // `newest` is the one to serve
  kNoRoot,        // no root document yet: nothing is signed
  kNoKey,         // the secrets file holds no freshness key
  kKeyNotNamed,   // the newest root names another freshness key
  kUnavailable,   // the database failed (`problem`)
};

struct KeptFreshness {
  FreshnessState state = FreshnessState::kUnavailable;
  std::optional<StoredFreshness> newest;
  bool made = false;  // by this call
  std::string problem;
};

KeptFreshness KeepFreshness(Storage& storage, const ServiceSecrets* secrets, std::int64_t now,
                            std::int64_t freshnessDays);

// Whether `freshness` (a stored document) names release `number` with the
// digest of `body`.
bool FreshnessNames(const StoredFreshness& freshness, std::int64_t number, const std::string& body);

}  // namespace jov_server
