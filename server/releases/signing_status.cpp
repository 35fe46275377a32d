/*
 * Gathers the roots, the document heads, the releases in use and the newest freshness document
 * into one status, and fails as a whole if any of them cannot be read. The heads are light; a full
 * document is fetched only when its count is out of date. Counts are kept in the reader between
 * calls, so the saving depends on using the same reader again.
 */
#include "server/releases/signing_status.h"

#include "server/releases/signed_releases.h"

namespace jov_server {

std::optional<SigningStatus> SigningStatusReader::Read(Storage& storage, const ServiceSecrets* secrets,
                                                       std::string& error) {
  const std::optional<RootChain> roots = LoadRoots(storage, error);
  if (!roots) return std::nullopt;
  const auto heads = storage.ReleaseDocumentHeads();
  const auto inUse = storage.ReleasesInUse();
  const auto freshness = storage.NewestFreshness();
  if (!heads || !inUse || !freshness) {
    error = "cannot read the signed releases: " + storage.LastError();
    return std::nullopt;
  }

  SigningStatus status;
  status.inUse = *inUse;
  // Entered first so that a release in use without a document still shows, as not documented; the
  // heads below fill in the rest.
  for (const std::int64_t release : *inUse) status.releases[release] = {};
  // The outer optional tells whether the read worked, the inner one whether there is a freshness
  // document yet.
  if (*freshness) status.freshness = FreshnessSummary{(*freshness)->version, (*freshness)->expires, (*freshness)->made};
  const trust::RootDocument* root = roots->newest ? &*roots->newest : nullptr;
  if (root != nullptr) {
    status.root = RootSummary{root->version, root->expires, root->release.threshold};
    // The keeper's own check of the key, told as the maker mends it.
    CheckFreshnessKey(*root, secrets, status.freshnessProblem);
  }
  for (const ReleaseDocumentHead& head : *heads) {
    ReleaseSigning& signing = status.releases[head.releaseId];
    signing.documented = true;
    signing.expires = head.expires;
    // Without a root no key can be checked, so the signatures stay at 0.
    if (root == nullptr) continue;
    Counted& counted = counted_[head.releaseId];
    // A count made under root 3 is done again under root 4 even with the same signers, as the keys
    // may differ.
    if (counted.rootVersion != root->version || counted.keyIds != head.keyIds) {
      const auto document = storage.ReleaseDocument(head.releaseId);
      if (!document) {
        error = "cannot read the document of release " + std::to_string(head.releaseId) + ": " + storage.LastError();
        return std::nullopt;
      }
      // Counted as served (routes/signed_release.cpp): each signature checked.
      counted = {root->version, head.keyIds, *document ? CountReleaseSignatures(*root, **document).present : 0};
    }
    signing.signatures = counted.signatures;
  }
  return status;
}

}  // namespace jov_server
