/*
 * Computes and checks the digests that chain the audit log. Each digest covers the entry's fields
 * and the digest before it, as an HMAC when the entry names a key and as a plain SHA-256 when its
 * key id is zero. AuditChainWalk takes the entries in order and carries the expected number, the
 * last digest and whether a key was seen; StartAfter sets these for a log whose beginning was cut
 * off. Result must be asked at the end, because only then does a missing tail show.
 */
#include "server/storage/audit_chain.h"

#include <sodium.h>

#include <charconv>

#include "server/common/hex.h"
#include "server/common/hmac_sha256.h"
#include "server/common/sha256_text.h"

namespace jov_server {

namespace {

// Every field with its length before it, so that no field can run into
// the next.
std::string Framed(const AuditEntry& entry) {
  // The fields "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc". Changing the order
  // or the form would make the digests of existing entries fail.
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
  // Entries without a key are framed without the id; for the others the digest covers it, so an
  // entry cannot be moved to another key unnoticed.
  if (entry.keyId != 0) add(std::to_string(entry.keyId));
  return framed;
}

// Compares in constant time. The sizes are checked first because sodium_memcmp reads the same
// number of bytes from both.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string AuditDigest(const AuditEntry& entry, const SecretKey* key) {
  const std::string framed = Framed(entry);
  // Add passes no key only for key id zero, as it refuses an entry whose key is not found before
  // it gets here.
  if (entry.keyId == 0 || key == nullptr) return Sha256Hex(framed);
  const std::string mac = HmacSha256(key->bytes, framed);
  return HexOf(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size());
}

std::string AuditHeadText(const AuditHead& head) { return std::to_string(head.count) + ":" + head.digest; }

std::optional<AuditHead> ParseAuditHead(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  AuditHead head;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, head.count);
  // The digits must fill everything before the colon, so "12x:" and ":" are refused, as are
  // negative counts and those too large for the field.
  if (ec != std::errc() || end != text.data() + colon || colon == 0 || head.count < 0) return std::nullopt;
  head.digest = text.substr(colon + 1);
  const bool hex = head.digest.size() == 64 &&
                   head.digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  // An empty log has no digest and any other must have one: "0:" is accepted, "0:ab" and "5:" are
  // not.
  if (head.count == 0 ? !head.digest.empty() : !hex) return std::nullopt;
  return head;
}

std::string AuditCutMac(const SecretKey& key, const AuditCut& cut) {
  // The first line differs from the one in AuditArchiveMac, so that a code made for one kind of
  // record cannot pass for the other.
  const std::string text = "jov audit cut\n" + AuditHeadText(cut.head) + "\n" + std::to_string(cut.headKeyId) + "\n" +
                           std::to_string(cut.keyId);
  const std::string mac = HmacSha256(key.bytes, text);
  return HexOf(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size());
}

// Returns an empty string when the record holds, otherwise the problem in words.
std::string AuditCutProblem(const AuditCut& cut, const ServiceSecrets& secrets) {
  const std::string what = "the record of the cut at entry " + std::to_string(cut.head.count);
  const SecretKey* key = secrets.AuditKey(cut.keyId);
  if (key == nullptr) {
    return what + " names audit key " + std::to_string(cut.keyId) +
           ", which the secrets file does not hold (another service's file, or a forged record)";
  }
  if (!SameText(AuditCutMac(*key, cut), cut.mac)) {
    return what + " was edited or forged: its authentication does not hold";
  }
  return {};
}

std::string AuditArchiveMac(const SecretKey& key, const AuditHead& from, std::int64_t fromKeyId, const AuditHead& to,
                            std::int64_t toKeyId) {
  // Covers both ends of the archived range and the key ids in force there, so neither end can be
  // exchanged without the code failing.
  const std::string text = "jov audit archive\n" + AuditHeadText(from) + "\n" + std::to_string(fromKeyId) + "\n" +
                           AuditHeadText(to) + "\n" + std::to_string(toKeyId) + "\n" + std::to_string(key.id);
  const std::string mac = HmacSha256(key.bytes, text);
  return HexOf(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size());
}

void AuditChainWalk::StartAfter(const AuditHead& cut, std::int64_t cutKeyId) {
  // After a cut at entry 100 the walk expects 101. Keeping that number in first_ lets Add word a
  // broken link at the very start differently.
  expected_ = cut.count + 1;
  first_ = expected_;
  previous_ = cut.digest;
  lastKeyId_ = cutKeyId;
  // Entries without a key may follow only entries without a key.
  keyedSeen_ = cutKeyId != 0;
  // A head that names the cut entry itself has to be compared here, since Add will not see that
  // entry.
  if (recorded_ && recorded_->count == cut.count && recorded_->digest != cut.digest) {
    Fail(cut.count, "entry " + std::to_string(cut.count) +
                        " is not the one the recorded head names: the log was rewritten from there on");
  }
}

// Returns false so that a check can report and leave in one statement. Add refuses everything
// after it, which keeps the first problem found.
bool AuditChainWalk::Fail(std::int64_t entry, std::string problem) {
  check_ = {false, entry, std::move(problem)};
  return false;
}

// Checks the number, the link, the key, the digest and the recorded head in turn. The expected
// number and the last digest move on only when all of them hold.
bool AuditChainWalk::Add(const AuditEntry& entry) {
  if (!check_.intact) return false;
  const std::string number = std::to_string(entry.id);
  // With entry 5 expected, a 7 means that 5 is missing, while a 4 is a repeated or misplaced
  // entry.
  if (entry.id > expected_) return Fail(expected_, "entry " + std::to_string(expected_) + " was removed");
  if (entry.id < expected_) {
    return Fail(entry.id, "entry " + number + " is out of place (entries are numbered from 1)");
  }
  if (entry.prevDigest != previous_) {
    return Fail(entry.id, expected_ == 1 ? "entry 1 is out of place: it follows an entry that is not there"
                          : expected_ == first_
                              ? "entry " + number + " is out of place: it does not follow the entry " +
                                    std::to_string(entry.id - 1) + " the walk began after"
                                         : "entry " + number + " is out of place: it does not follow entry " +
                                               std::to_string(entry.id - 1) +
                                               " (one of them was put there or rewritten)");
  }
  const SecretKey* key = nullptr;
  if (entry.keyId == 0) {
    // Before the log had a key only: a writer without the key could
    // otherwise append entries of this kind.
    if (keyedSeen_) {
      return Fail(entry.id, "entry " + number + " carries no authentication after authenticated entries: "
                                                "it was put there or rewritten");
    }
    ++unkeyed_;
  } else {
    key = secrets_.AuditKey(entry.keyId);
    if (key == nullptr) {
      return Fail(entry.id, "entry " + number + " names audit key " + std::to_string(entry.keyId) +
                                ", which the secrets file does not hold (another service's file, or a forged entry)");
    }
    keyedSeen_ = true;
  }
  if (!SameText(AuditDigest(entry, key), entry.digest)) {
    return Fail(entry.id, entry.keyId == 0
                              ? "entry " + number + " was edited: its fields do not match its digest"
                              : "entry " + number + " was edited or forged: its authentication does not hold");
  }
  // A log rewritten from some entry on can still link up within itself; the head recorded apart
  // from the entries is what shows the change.
  if (recorded_ && entry.id == recorded_->count && entry.digest != recorded_->digest) {
    return Fail(entry.id, "entry " + number + " is not the one the recorded head names: the log was rewritten "
                                              "from there on");
  }
  previous_ = entry.digest;
  lastKeyId_ = entry.keyId;
  ++expected_;
  return true;
}

AuditCheck AuditChainWalk::Result() const {
  if (!check_.intact) return check_;
  // The links cannot show a missing tail. If the log ends at 8 and the head names 10, entry 9 is
  // reported; a log that goes on past the head passes.
  if (recorded_ && recorded_->count > Count()) {
    return {false, Count() + 1,
            "the log ends at entry " + std::to_string(Count()) + ", yet the recorded head names entry " +
                std::to_string(recorded_->count) + ": entries were cut off the end"};
  }
  return check_;
}

// Walks a whole log from its first entry, as StartAfter is not called. Stopping at the first bad
// entry loses nothing, because the walk keeps the problem for Result.
AuditCheck CheckAuditChain(const std::vector<AuditEntry>& entries, const ServiceSecrets& secrets,
                           const std::optional<AuditHead>& recorded) {
  AuditChainWalk walk(secrets, recorded);
  for (const AuditEntry& entry : entries) {
    if (!walk.Add(entry)) break;
  }
  return walk.Result();
}

}  // namespace jov_server
