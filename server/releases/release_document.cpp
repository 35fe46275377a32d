/*
 * Builds the body of a release's document, stores it once, and converts signatures between stored
 * hex and bytes. DocumentOfRelease returns what the database holds; only when there is none does
 * it build a body from the release's files, store it and read it back. The body is kept rather
 * than rebuilt, because its expiry comes from the time of the call and a later build would give
 * other bytes than those signed.
 */
#include "server/releases/release_document.h"

#include <algorithm>

#include "trust/role_documents.h"

namespace jov_server {

std::optional<std::string> ReleaseDocumentBody(const ReleaseRecord& release, const std::vector<ReleaseFile>& files,
                                               std::int64_t expires, std::string& error) {
  trust::ReleaseDocument document;
  document.number = release.id;
  document.name = release.name;
  document.expires = expires;
  document.files.reserve(files.size());
  for (const ReleaseFile& file : files) {
    trust::ReleaseFileRecord record;
    record.path = file.path;
    record.size = file.size;
    // The content store names each file by the SHA-256 of its bytes.
    if (file.md5.size() != record.md5.size() ||
        !trust::FromHex(file.content, record.sha256.data(), record.sha256.size())) {
      // One bad file fails the whole release, so that no document lists only a part of it.
      error = "release " + std::to_string(release.id) + ": the file " + file.path +
              " has no MD5 or SHA-256 of its bytes in the database";
      return std::nullopt;
    }
    std::copy(file.md5.begin(), file.md5.end(), record.md5.begin());
    document.files.push_back(std::move(record));
  }
  return trust::ReleaseBody(document);
}

std::optional<StoredReleaseDocument> DocumentOfRelease(Storage& storage, const ReleaseRecord& release,
                                                       std::int64_t now, std::string& error, bool* made) {
  // Cleared first, so that a document found in the database and errors before the store leave it
  // false.
  if (made != nullptr) *made = false;
  // Two levels: no outer value is a failed read, with `error` set; an outer value with nothing
  // inside is a release without a document.
  const auto read = [&]() -> std::optional<std::optional<StoredReleaseDocument>> {
    auto stored = storage.ReleaseDocument(release.id);
    if (!stored) error = "cannot read the document of release " + std::to_string(release.id) + ": " + storage.LastError();
    return stored;
  };
  auto stored = read();
  if (!stored) return std::nullopt;
  if (*stored) return std::move(**stored);
  const auto files = storage.ReleaseFiles(release.id);
  if (!files) {
    error = "cannot read the files of release " + std::to_string(release.id) + ": " + storage.LastError();
    return std::nullopt;
  }
  const std::int64_t expires = now + kDefaultReleaseExpiryDays * 86400;
  const std::optional<std::string> body = ReleaseDocumentBody(release, *files, expires, error);
  if (!body) return std::nullopt;
  const std::optional<bool> set = storage.SetReleaseDocument(release.id, *body, expires);
  if (!set) {
    error = "cannot store the document of release " + std::to_string(release.id) + ": " + storage.LastError();
    return std::nullopt;
  }
  // When it is false, the read below returns the document already there, and the body built here
  // is dropped.
  if (made != nullptr) *made = *set;
  // Another instance or command may have made it first: theirs stays.
  stored = read();
  if (!stored) return std::nullopt;
  if (!*stored) {
    error = "the document of release " + std::to_string(release.id) + " was not stored";
    return std::nullopt;
  }
  return std::move(**stored);
}

trust::SignedDocument SignedDocumentOf(const StoredReleaseDocument& stored) {
  trust::SignedDocument document;
  document.body = stored.body;
  for (const StoredSignature& kept : stored.signatures) {
    trust::Signature signature;
    signature.keyId = kept.keyId;
    // A signature whose hex FromHex refuses is left out; the others are still returned.
    if (trust::FromHex(kept.hex, signature.bytes.data(), signature.bytes.size())) {
      document.signatures.push_back(std::move(signature));
    }
  }
  return document;
}

StoredSignature StoredSignatureOf(const trust::Signature& signature) {
  return {signature.keyId, trust::ToHex(signature.bytes.data(), signature.bytes.size())};
}

}  // namespace jov_server
