// The signed releases at a glance, for /metrics, the status page and the
// console: the newest root and freshness documents, whether this instance
// can sign freshness, and each release document's expiry and good release
// signatures under the newest root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"

namespace jov_server {

struct RootSummary {
  std::int64_t version = 0;
  std::int64_t expires = 0;
  std::uint32_t releaseThreshold = 0;
};

struct FreshnessSummary {
  std::int64_t version = 0;
  std::int64_t expires = 0;
  std::int64_t made = 0;
};

struct ReleaseSigning {
  bool documented = false;  // false: made before releases were signed and never exported
  std::int64_t expires = 0;
  std::uint32_t signatures = 0;  // distinct release keys of the newest root whose signature holds
};

struct SigningStatus {
  std::optional<RootSummary> root;  // none: this service's releases are not signed
  std::optional<FreshnessSummary> freshness;
  // Why this instance cannot sign freshness documents; "" when it can.
  std::string freshnessProblem;
  // Every release with a document, and every release in use.
  std::map<std::int64_t, ReleaseSigning> releases;
  std::vector<std::int64_t> inUse;  // by number

  ReleaseSigning Of(std::int64_t release) const {
    const auto found = releases.find(release);
    return found == releases.end() ? ReleaseSigning{} : found->second;
  }
};

// Reads it. A release's document (its body may be megabytes) is read and
// its signatures checked only when the keys that signed it or the newest
// root changed since it was counted last, so reading again is cheap. Used
// by one thread at a time.
class SigningStatusReader {
 public:
  // None with `error` set when the database fails or a stored document
  // does not read as one.
  std::optional<SigningStatus> Read(Storage& storage, const ServiceSecrets* secrets, std::string& error);

 private:
  struct Counted {
    std::int64_t rootVersion = 0;
    std::vector<std::string> keyIds;
    std::uint32_t signatures = 0;
  };
  std::map<std::int64_t, Counted> counted_;  // by release: one each, as many as releases were made
};

}  // namespace jov_server
