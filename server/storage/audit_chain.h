// The audit log's chain. Each entry holds the digest of the one before it
// and its own: an HMAC-SHA256, with the audit key its key_id names (from
// the service's secrets file), over that previous digest, its number, time
// and every field. Whoever writes to the database without the key can
// therefore neither edit, remove, insert nor reorder entries unseen.
// Cutting entries off the end is seen against a head recorded earlier
// (the count and digest every instance publishes). Entries made before
// the log had a key (key id 0) carry a plain SHA-256 of the same fields;
// the first keyed entry after them covers their last digest and so
// anchors them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"

namespace jov_server {

// The entry's digest as its key_id says: an HMAC with that key (hex), or
// for key id 0 the SHA-256 (hex) of the same framed fields.
std::string AuditDigest(const AuditEntry& entry, const SecretKey* key);

struct AuditCheck {
  bool intact = true;
  std::int64_t entry = 0;  // the first entry found wrong
  std::string problem;     // what is wrong with it, for a person
};

std::string AuditHeadText(const AuditHead& head);  // "COUNT:DIGEST"
std::optional<AuditHead> ParseAuditHead(const std::string& text);

// Walks entries in id order, as they are read in pages. With `recorded`,
// also checks that the log still holds that head: its entry, unchanged.
class AuditChainWalk {
 public:
  explicit AuditChainWalk(const ServiceSecrets& secrets, std::optional<AuditHead> recorded = std::nullopt)
      : secrets_(secrets), recorded_(std::move(recorded)) {}
  // False from the first entry that does not hold on; Result() says why.
  bool Add(const AuditEntry& entry);
  AuditCheck Result() const;
  std::int64_t Count() const { return expected_ - 1; }
  // Entries made before the log had a key, and whether a keyed entry
  // anchors them.
  std::int64_t Unkeyed() const { return unkeyed_; }
  bool Anchored() const { return keyedSeen_; }

 private:
  bool Fail(std::int64_t entry, std::string problem);

  const ServiceSecrets& secrets_;
  std::optional<AuditHead> recorded_;
  AuditCheck check_;
  std::string previous_;
  std::int64_t expected_ = 1;
  std::int64_t unkeyed_ = 0;
  bool keyedSeen_ = false;
};

AuditCheck CheckAuditChain(const std::vector<AuditEntry>& entries, const ServiceSecrets& secrets,
                           const std::optional<AuditHead>& recorded = std::nullopt);

}  // namespace jov_server
