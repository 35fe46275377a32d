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

// The HMAC (hex) that authenticates a cut of the log with `key`: over the
// last entry removed (number, digest, its key id) and the key's id.
std::string AuditCutMac(const SecretKey& key, const AuditCut& cut);
// Whether the cut's record holds: made with an audit key of `secrets`
// and unchanged since. Empty when it holds, else what is wrong.
std::string AuditCutProblem(const AuditCut& cut, const ServiceSecrets& secrets);

// The HMAC (hex) of an archive of entries: those after `from` up to `to`
// (heads, with the audit key ids of their entries, 0 for none).
std::string AuditArchiveMac(const SecretKey& key, const AuditHead& from, std::int64_t fromKeyId, const AuditHead& to,
                            std::int64_t toKeyId);

// Walks entries in id order, as they are read in pages. With `recorded`,
// also checks that the log still holds that head: its entry, unchanged.
class AuditChainWalk {
 public:
  explicit AuditChainWalk(const ServiceSecrets& secrets, std::optional<AuditHead> recorded = std::nullopt)
      : secrets_(secrets), recorded_(std::move(recorded)) {}
  // The walk begins after `cut` (an entry removed from the log or from
  // another archive; `cutKeyId` its audit key id) instead of at entry 1.
  // Call before the first Add.
  void StartAfter(const AuditHead& cut, std::int64_t cutKeyId);
  // False from the first entry that does not hold on; Result() says why.
  bool Add(const AuditEntry& entry);
  AuditCheck Result() const;
  // The last entry's number, the number the walk began with.
  std::int64_t Count() const { return expected_ - 1; }
  std::int64_t First() const { return first_; }
  // The last entry's digest and audit key id.
  const std::string& LastDigest() const { return previous_; }
  std::int64_t LastKeyId() const { return lastKeyId_; }
  // Whether the recorded head names an entry before the walk began, which
  // only an archive still holds.
  bool RecordedBeforeStart() const { return recorded_ && recorded_->count < first_ - 1; }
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
  std::int64_t first_ = 1;
  std::int64_t lastKeyId_ = 0;
  std::int64_t unkeyed_ = 0;
  bool keyedSeen_ = false;
};

AuditCheck CheckAuditChain(const std::vector<AuditEntry>& entries, const ServiceSecrets& secrets,
                           const std::optional<AuditHead>& recorded = std::nullopt);

}  // namespace jov_server
