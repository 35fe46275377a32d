#include "server/storage/audit_chain.h"

#include "server/common/sha256_text.h"

namespace jov_server {

std::string AuditDigest(const AuditEntry& entry) {
  std::string framed;
  const auto add = [&framed](const std::string& field) {
    framed += std::to_string(field.size());
    framed += ':';
    framed += field;
  };
  add(entry.prevDigest);
  add(std::to_string(entry.id));
  add(std::to_string(entry.at));
  add(entry.actorKind);
  add(entry.actor);
  add(entry.action);
  add(entry.target);
  add(entry.before);
  add(entry.after);
  return Sha256Hex(framed);
}

AuditCheck CheckAuditChain(const std::vector<AuditEntry>& entries) {
  std::string previous;
  std::int64_t expected = 1;
  for (const AuditEntry& entry : entries) {
    const std::string number = std::to_string(entry.id);
    if (entry.id > expected) {
      return {false, expected, "entry " + std::to_string(expected) + " was removed"};
    }
    if (entry.id < expected) {
      return {false, entry.id, "entry " + number + " is out of place (entries are numbered from 1)"};
    }
    if (entry.prevDigest != previous) {
      return {false, entry.id,
              expected == 1 ? "entry 1 is out of place: it follows an entry that is not there"
                            : "entry " + number + " is out of place: it does not follow entry " +
                                  std::to_string(entry.id - 1) + " (one of them was put there or rewritten)"};
    }
    if (AuditDigest(entry) != entry.digest) {
      return {false, entry.id, "entry " + number + " was edited: its fields do not match its digest"};
    }
    previous = entry.digest;
    ++expected;
  }
  return {};
}

}  // namespace jov_server
