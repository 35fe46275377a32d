/*
 * Reads the chain of root documents, judges whether a candidate may extend it, and checks keys and
 * signatures against a root. Nothing is stored here: the functions answer with a result and a text
 * for a person, and the caller acts on it. LoadRoots comes first, since its newest root is what
 * the other checks take as their measure.
 */
#include "server/releases/signed_releases.h"

#include <algorithm>

#include "server/releases/release_document.h"
#include "trust/release_trust.h"

namespace jov_server {

std::optional<RootChain> LoadRoots(Storage& storage, std::string& error) {
  const std::optional<std::vector<std::string>> stored = storage.RootDocuments();
  if (!stored) {
    error = "cannot read the root documents: " + storage.LastError();
    return std::nullopt;
  }
  RootChain chain;
  // The last document read becomes the newest, so storage has to give them in order of version.
  // One that does not read fails the whole chain, as leaving it out would make an older root look
  // like the newest.
  for (const std::string& text : *stored) {
    std::vector<trust::SignedDocument> documents;
    trust::RootDocument root;
    std::string problem;
    if (!trust::ParseDocuments(text, &documents, &problem) || documents.size() != 1 ||
        !trust::ParseRoot(documents[0].body, &root, &problem)) {
      error = "a stored root document does not read as one: " + problem;
      return std::nullopt;
    }
    chain.documents.push_back(std::move(documents[0]));
    chain.newest = std::move(root);
  }
  return chain;
}

std::string RootRefusal(const RootChain& chain, const trust::SignedDocument& candidate, std::int64_t now,
                        trust::RootDocument* root) {
  std::string error;
  // Written to the caller's root before the checks below, so a filled root does not mean an
  // accepted one.
  if (!trust::ParseRoot(candidate.body, root, &error)) return "not a root document: " + error;
  const std::string version = "root version " + std::to_string(root->version);
  // A root that expires exactly now counts as expired.
  if (root->expires <= now) return version + " has expired (" + trust::FormatUtcTime(root->expires) + ")";
  // The service signs freshness with its one key.
  if (root->freshness.threshold != 1) {
    return version + " asks for " + std::to_string(root->freshness.threshold) +
           " freshness signatures; the service signs with one key";
  }
  // Counted against the candidate's own keys but judged last, so that a wrong version or missing
  // signatures of the former root are told first.
  const std::uint32_t own = trust::GoodSignatures(candidate, root->root, root->keys);
  if (chain.newest) {
    const trust::RootDocument& newest = *chain.newest;
    // No version may be skipped: after 3 only 4 is taken, even when 5 is well signed, because each
    // root is vouched for by the one just before it.
    if (root->version != newest.version + 1) {
      return version + " does not follow version " + std::to_string(newest.version) + ": the next root is version " +
             std::to_string(newest.version + 1);
    }
    // Uses the keys and the threshold of the newest stored root, not those the candidate lists;
    // otherwise a candidate could vouch for itself.
    const std::uint32_t before = trust::GoodSignatures(candidate, newest.root, newest.keys);
    if (before < newest.root.threshold) {
      return version + " carries " + std::to_string(before) + " good signatures of the root keys of version " +
             std::to_string(newest.version) + ", which asks for " + std::to_string(newest.root.threshold);
    }
  }
  // For the first root this is the only signature check. For later ones it shows that the new root
  // keys are really in use, without which the next root could not be signed by them.
  if (own < root->root.threshold) {
    return version + " carries " + std::to_string(own) + " good signatures of its own root keys, and asks for " +
           std::to_string(root->root.threshold);
  }
  return "";
}

FreshnessKeyCheck CheckFreshnessKey(const trust::RootDocument& root, const ServiceSecrets* secrets,
                                    std::string& problem) {
  // Both no secrets at all and secrets without this key end here, with the same advice.
  if (secrets == nullptr || secrets->FreshnessKey() == nullptr) {
    problem = "the secrets file holds no freshness key: make one with secrets rotate --freshness";
    return FreshnessKeyCheck::kNoKey;
  }
  const std::string keyId = secrets->FreshnessKeyId();
  // Matched by key id alone. `problem` is left untouched when the key is usable, so the caller
  // should pass it in empty.
  if (std::find(root.freshness.keyIds.begin(), root.freshness.keyIds.end(), keyId) == root.freshness.keyIds.end()) {
    problem = "root version " + std::to_string(root.version) + " does not name the freshness key " + keyId +
              " of the secrets file";
    return FreshnessKeyCheck::kKeyNotNamed;
  }
  return FreshnessKeyCheck::kUsable;
}

SignatureCount CountReleaseSignatures(const trust::RootDocument& root, const StoredReleaseDocument& document) {
  // Counts and threshold come from the same root, and the comparison is left to the caller; under
  // a newer root the same document may count fewer.
  return {trust::GoodSignatures(SignedDocumentOf(document), root.release, root.keys), root.release.threshold};
}

// Takes a copy with fewer signatures than the threshold, so that key holders can sign one after
// another. A single bad signature refuses the whole copy, and `accepted` counts only when the
// result is true.
bool AcceptReleaseSignatures(const trust::RootDocument& root, const StoredReleaseDocument& stored,
                             const trust::SignedDocument& signedCopy, std::vector<StoredSignature>& accepted,
                             std::string& error) {
  accepted.clear();
  if (signedCopy.body != stored.body) {
    error = "the signed copy's body is not this release's document (export it again with release document)";
    return false;
  }
  for (const trust::Signature& signature : signedCopy.signatures) {
    // The key must be listed for releases and also be present among the root's keys: a key the
    // root names only for another role is refused, even if its signature holds.
    const bool releaseKey = std::find(root.release.keyIds.begin(), root.release.keyIds.end(), signature.keyId) !=
                            root.release.keyIds.end();
    const auto key = root.keys.find(signature.keyId);
    if (!releaseKey || key == root.keys.end()) {
      error = "key " + signature.keyId + " is no release key of root version " + std::to_string(root.version);
      return false;
    }
    if (!trust::SignatureHolds(signature, stored.body, key->second)) {
      error = "the signature of key " + signature.keyId + " does not hold for this document";
      return false;
    }
    accepted.push_back(StoredSignatureOf(signature));
  }
  // A copy exported and brought back unsigned passes the loop without a complaint, so it is caught
  // here.
  if (accepted.empty()) {
    error = "the signed copy carries no signature";
    return false;
  }
  return true;
}

}  // namespace jov_server
