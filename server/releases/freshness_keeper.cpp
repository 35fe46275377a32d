/*
 * Decides whether the newest stored freshness document can go on being served, and signs and
 * stores the next version when it cannot. KeepFreshness works in a fixed order: the root and the
 * key are checked, the content is built from the database as it is now, the newest document is
 * compared with it, and only then is a new one made. A step that fails ends the call with a state
 * and a problem. No state is kept between calls; the storage settles which of several instances
 * adds a version.
 */
#include "server/releases/freshness_keeper.h"

#include <algorithm>

#include "server/releases/signed_releases.h"
#include "trust/role_documents.h"

namespace jov_server {

namespace {

KeptFreshness Failed(FreshnessState state, std::string problem) {
  KeptFreshness kept;
  kept.state = state;
  kept.problem = std::move(problem);
  return kept;
}

// What the freshness document says now: every release in use that has its
// threshold of release signatures under `root`, and each group's release.
bool CurrentContent(Storage& storage, const trust::RootDocument& root, trust::FreshnessDocument& content,
                    std::string& error) {
  const auto inUse = storage.ReleasesInUse();
  const auto groups = storage.Groups();
  if (!inUse || !groups) {
    error = "cannot read the releases in use: " + storage.LastError();
    return false;
  }
  for (const std::int64_t release : *inUse) {
    const auto document = storage.ReleaseDocument(release);
    if (!document) {
      error = "cannot read the document of release " + std::to_string(release) + ": " + storage.LastError();
      return false;
    }
    if (!*document) continue;  // never signed
    const SignatureCount count = CountReleaseSignatures(root, **document);
    // A release with 1 of 2 needed signatures is left out, but a group that follows it is still
    // named below.
    if (count.present >= count.threshold) content.releases[release] = trust::Sha256HexOf((*document)->body);
  }
  for (const DeviceGroup& group : *groups) {
    if (group.releaseId) content.groups.emplace_back(group.name, *group.releaseId);
  }
  return true;
}

// The stored document read back; false when it does not read as one.
bool ReadFreshness(const StoredFreshness& stored, trust::SignedDocument& document, trust::FreshnessDocument& body) {
  std::vector<trust::SignedDocument> documents;
  std::string error;
  // Both outputs count only after true: a failed parse may leave `body` partly filled. The body is
  // parsed before the document is moved away.
  if (!trust::ParseDocuments(stored.document, &documents, &error) || documents.size() != 1 ||
      !trust::ParseFreshness(documents[0].body, &body, &error)) {
    return false;
  }
  document = std::move(documents[0]);
  return true;
}

bool StillGood(const StoredFreshness& newest, const trust::FreshnessDocument& content, const std::string& keyId,
               std::int64_t now) {
  trust::SignedDocument document;
  trust::FreshnessDocument said;
  // A document that does not read is replaced like an outdated one.
  if (!ReadFreshness(newest, document, said)) return false;
  const bool signedByKey = std::any_of(document.signatures.begin(), document.signatures.end(),
                                       [&](const trust::Signature& s) { return s.keyId == keyId; });
  // Half its life left at least: a device that checks now has days to go.
  const bool lively = (newest.expires - now) * 2 >= newest.expires - newest.made;
  // For `lively`, a document made on day 0 that expires on day 7 is kept on day 3 (4 * 2 = 8 >= 7)
  // and replaced on day 4 (3 * 2 = 6). Once expired, the left side is negative.
  return signedByKey && lively && said.releases == content.releases && said.groups == content.groups;
}

}  // namespace

bool FreshnessNames(const StoredFreshness& freshness, std::int64_t number, const std::string& body) {
  trust::SignedDocument document;
  trust::FreshnessDocument said;
  if (!ReadFreshness(freshness, document, said)) return false;
  const auto named = said.releases.find(number);
  // Number and digest must both fit: a body that differs in one byte is not the one named.
  return named != said.releases.end() && named->second == trust::Sha256HexOf(body);
}

KeptFreshness KeepFreshness(Storage& storage, const ServiceSecrets* secrets, std::int64_t now,
                            std::int64_t freshnessDays) {
  std::string error;
  const std::optional<RootChain> roots = LoadRoots(storage, error);
  if (!roots) return Failed(FreshnessState::kUnavailable, error);
  if (!roots->newest) return Failed(FreshnessState::kNoRoot, "no root document: add one with root add");
  const trust::RootDocument& root = *roots->newest;
  switch (CheckFreshnessKey(root, secrets, error)) {
    case FreshnessKeyCheck::kUsable: break;
    case FreshnessKeyCheck::kNoKey: return Failed(FreshnessState::kNoKey, error);
    case FreshnessKeyCheck::kKeyNotNamed: return Failed(FreshnessState::kKeyNotNamed, error);
  }
  // Only kUsable gets here; the lines below use `secrets` and the key without a check of their
  // own.
  const std::string* key = secrets->FreshnessKey();
  const std::string keyId = secrets->FreshnessKeyId();

  trust::FreshnessDocument content;
  if (!CurrentContent(storage, root, content, error)) return Failed(FreshnessState::kUnavailable, error);
  const auto newest = storage.NewestFreshness();
  if (!newest) return Failed(FreshnessState::kUnavailable, "cannot read the freshness documents: " + storage.LastError());
  KeptFreshness kept;
  kept.state = FreshnessState::kCurrent;
  // Neither the version nor the expiry of `content` is set yet, and StillGood does not compare
  // them.
  if (*newest && StillGood(**newest, content, keyId, now)) {
    kept.newest = **newest;
    return kept;
  }

  // The version comes from the stored record, so it grows even when the newest document no longer
  // reads.
  content.version = *newest ? (*newest)->version + 1 : 1;
  content.expires = now + freshnessDays * 86400;
  trust::SignedDocument document;
  document.body = trust::FreshnessBody(content);
  document.signatures.push_back(trust::SignBody(document.body, reinterpret_cast<const std::uint8_t*>(key->data())));
  const StoredFreshness made{content.version, trust::SerializeDocument(document), content.expires, now};
  const std::optional<bool> added = storage.AddFreshness(made, kFreshnessKept);
  if (!added) return Failed(FreshnessState::kUnavailable, "cannot store a freshness document: " + storage.LastError());
  if (*added) {
    kept.newest = made;
    kept.made = true;
    return kept;
  }
  // Another instance made this version first: its document is the one.
  const auto theirs = storage.NewestFreshness();
  if (!theirs || !*theirs) {
    return Failed(FreshnessState::kUnavailable, "cannot read the freshness documents: " + storage.LastError());
  }
  // Taken as it is, without a comparison with `content`; if it says something else, a later call
  // finds that and makes the next version. `made` stays false.
  kept.newest = **theirs;
  return kept;
}

}  // namespace jov_server
