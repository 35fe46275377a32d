/*
 * Decides whether a set of signed documents is acceptable, working down a chain in which each step
 * relies on the one before. FollowRoots leads from the built-in anchor keys to the newest root,
 * that root's keys then verify the freshness document and the release document, and the freshness
 * document must name the release by number and digest. CheckSignedRelease stops at the first
 * refusal, and the versions to keep as the new floor are filled in only after the last check has
 * passed.
 */
#include "trust/release_trust.h"

#include <algorithm>
#include <set>

namespace trust {

namespace {

CheckedRelease Refused(Refusal refusal, std::string detail) {
  CheckedRelease result;
  result.refusal = refusal;
  result.detail = std::move(detail);
  return result;
}

// Presents the anchor as a role, so that anchor signatures are counted by the same code as those
// of a root. A key listed twice is entered once.
std::map<std::string, PublicKey> AnchorKeys(const TrustAnchor& anchor, RoleKeys* role) {
  std::map<std::string, PublicKey> keys;
  for (const PublicKey& key : anchor.keys) {
    const std::string id = KeyIdOf(key);
    if (keys.emplace(id, key).second) role->keyIds.push_back(id);
  }
  role->threshold = anchor.threshold;
  return keys;
}

// A threshold of 0, which a default TrustAnchor has, is never met; otherwise a document without
// signatures would pass.
bool MeetsThreshold(const SignedDocument& document, const RoleKeys& role, const std::map<std::string, PublicKey>& keys) {
  return role.threshold > 0 && GoodSignatures(document, role, keys) >= role.threshold;
}

}  // namespace

// Counts keys, not signatures: two good signatures by one key count as 1. A signature that names a
// key outside the role or does not verify is passed over and does not spoil the others.
std::uint32_t GoodSignatures(const SignedDocument& document, const RoleKeys& role,
                             const std::map<std::string, PublicKey>& keys) {
  std::set<std::string> counted;
  for (const Signature& signature : document.signatures) {
    if (std::find(role.keyIds.begin(), role.keyIds.end(), signature.keyId) == role.keyIds.end()) continue;
    const auto key = keys.find(signature.keyId);
    if (key == keys.end() || counted.count(signature.keyId) != 0) continue;
    if (SignatureHolds(signature, document.body, key->second)) counted.insert(signature.keyId);
  }
  return static_cast<std::uint32_t>(counted.size());
}

CheckedRelease FollowRoots(const std::vector<SignedDocument>& roots, const TrustAnchor& anchor, RootDocument* trusted) {
  std::vector<std::pair<RootDocument, const SignedDocument*>> parsed;
  for (const SignedDocument& document : roots) {
    RootDocument root;
    std::string error;
    if (!ParseRoot(document.body, &root, &error)) return Refused(Refusal::kMalformed, error);
    parsed.emplace_back(std::move(root), &document);
  }
  // The chain below relies on ascending versions, while the reply may hold the roots in any order.
  std::sort(parsed.begin(), parsed.end(),
            [](const auto& a, const auto& b) { return a.first.version < b.first.version; });

  RoleKeys anchorRole;
  const std::map<std::string, PublicKey> anchorKeys = AnchorKeys(anchor, &anchorRole);
  std::size_t start = parsed.size();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& [root, document] = parsed[i];
    // Earlier roots that fail this are skipped: with versions 1 to 3 and an anchor whose keys
    // signed only 2 and 3, the chain starts at 2.
    if (MeetsThreshold(*document, anchorRole, anchorKeys) && MeetsThreshold(*document, root.root, root.keys)) {
      start = i;
      break;
    }
  }
  if (start == parsed.size()) {
    return Refused(parsed.empty() ? Refusal::kMissing : Refusal::kSignatures, "root");
  }
  *trusted = parsed[start].first;
  for (std::size_t i = start + 1; i < parsed.size(); ++i) {
    const auto& [root, document] = parsed[i];
    // After the start, a gap or a repeated version is refused, not skipped: 2 followed by 4, or by
    // another 2, ends here.
    if (root.version != trusted->version + 1) {
      return Refused(Refusal::kMalformed, "root version " + std::to_string(root.version) + " does not follow version " +
                                              std::to_string(trusted->version));
    }
    // The old keys vouch for the handover, and the new root must also meet its own threshold.
    // `trusted` moves on with each version, so on a refusal it may hold a root from the middle of
    // the chain.
    if (!MeetsThreshold(*document, trusted->root, trusted->keys) || !MeetsThreshold(*document, root.root, root.keys)) {
      return Refused(Refusal::kSignatures, "root version " + std::to_string(root.version));
    }
    *trusted = root;
  }
  return {};
}

CheckedRelease CheckSignedRelease(std::string_view documentsText, const TrustAnchor& anchor,
                                  const RollbackFloor& floor, std::int64_t now) {
  std::vector<SignedDocument> documents;
  std::string error;
  if (!ParseDocuments(documentsText, &documents, &error)) return Refused(Refusal::kMalformed, error);
  std::vector<SignedDocument> roots;
  const SignedDocument* freshnessDocument = nullptr;
  const SignedDocument* releaseDocument = nullptr;
  for (const SignedDocument& document : documents) {
    const std::string role = RoleOf(document.body);
    if (role == kRoleRoot) {
      roots.push_back(document);
    } else if (role == kRoleFreshness && freshnessDocument == nullptr) {
      freshnessDocument = &document;
    } else if (role == kRoleRelease && releaseDocument == nullptr) {
      releaseDocument = &document;
    } else {
      return Refused(Refusal::kMalformed, role.empty() ? "a document names no role" : "a second " + role + " document");
    }
  }

  RootDocument root;
  CheckedRelease result = FollowRoots(roots, anchor, &root);
  if (result.refusal != Refusal::kNone) return result;
  const auto tooOld = [](std::string what, std::int64_t version, std::int64_t floorVersion) {
    CheckedRelease refused = Refused(Refusal::kRolledBack, std::move(what));
    refused.version = version;
    refused.floor = floorVersion;
    return refused;
  };
  const auto expired = [](std::string what, std::int64_t expiry) {
    CheckedRelease refused = Refused(Refusal::kExpired, std::move(what));
    refused.expiry = expiry;
    return refused;
  };
  // Only the last root of the chain is held to the floor and to the clock, so an expired older
  // root can still lead to a current one. A version equal to the floor is accepted.
  if (root.version < floor.root) return tooOld("root", root.version, floor.root);
  // An expiry equal to `now` already counts as expired, here and for the other two documents.
  if (root.expires <= now) return expired("root", root.expires);

  if (freshnessDocument == nullptr) return Refused(Refusal::kMissing, "freshness");
  FreshnessDocument freshness;
  if (!ParseFreshness(freshnessDocument->body, &freshness, &error)) return Refused(Refusal::kMalformed, error);
  if (!MeetsThreshold(*freshnessDocument, root.freshness, root.keys)) return Refused(Refusal::kSignatures, "freshness");
  if (freshness.version < floor.freshness) return tooOld("freshness", freshness.version, floor.freshness);
  if (freshness.expires <= now) return expired("freshness", freshness.expires);

  if (releaseDocument == nullptr) return Refused(Refusal::kMissing, "release");
  if (!ParseRelease(releaseDocument->body, &result.release, &error)) return Refused(Refusal::kMalformed, error);
  const std::string releaseName = "release " + std::to_string(result.release.number);
  if (!MeetsThreshold(*releaseDocument, root.release, root.keys)) return Refused(Refusal::kSignatures, releaseName);
  if (result.release.expires <= now) return expired(releaseName, result.release.expires);
  // A release the freshness document does not name, or names with other
  // contents, is not one the maker has current: an older one, or another's.
  const auto named = freshness.releases.find(result.release.number);
  if (named == freshness.releases.end() || named->second != Sha256HexOf(releaseDocument->body)) {
    return Refused(Refusal::kNotCurrent, releaseName);
  }
  result.accepted = {root.version, freshness.version};
  return result;
}

}  // namespace trust
