// The audit log's chain: each entry's digest covers the digest of the one
// before it and its own fields, so an entry edited, removed from the
// middle or put where it does not belong shows at the first walk. (Cutting
// entries off the end leaves a shorter chain that holds: that is what the
// entries' count and copies kept elsewhere are for.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/storage/storage.h"

namespace jov_server {

// SHA-256 (hex) over prevDigest, id, at and every field, each with its
// length before it, so that no field can run into the next.
std::string AuditDigest(const AuditEntry& entry);

struct AuditCheck {
  bool intact = true;
  std::int64_t entry = 0;  // the first entry found wrong
  std::string problem;     // what is wrong with it, for a person
};

// Walks entries in id order, as AuditLog gives them.
AuditCheck CheckAuditChain(const std::vector<AuditEntry>& entries);

}  // namespace jov_server
