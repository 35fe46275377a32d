// A release's signed document (src/trust's release role): its number,
// name, expiry and every file's path, size, MD5 and SHA-256, made once
// when the release is made (or, for a release made before releases were
// signed, when it is first asked for) and signed offline by the maker's
// release keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/storage.h"
#include "trust/signed_document.h"

namespace jov_server {

inline constexpr std::int64_t kDefaultReleaseExpiryDays = 365;
inline constexpr std::int64_t kMaxReleaseExpiryDays = 3650;

// The body of the document of `release` holding `files`; none with `error`
// set when a file's content key is not its SHA-256.
std::optional<std::string> ReleaseDocumentBody(const ReleaseRecord& release, const std::vector<ReleaseFile>& files,
                                               std::int64_t expires, std::string& error);

// The release's document as stored. A release made before releases were
// signed gets one now, expiring kDefaultReleaseExpiryDays from `now`
// (`*made` set then). None with `error` set.
std::optional<StoredReleaseDocument> DocumentOfRelease(Storage& storage, const ReleaseRecord& release,
                                                       std::int64_t now, std::string& error, bool* made = nullptr);

// The stored document with its signatures, as it travels; a stored
// signature that is not hex is left out.
trust::SignedDocument SignedDocumentOf(const StoredReleaseDocument& stored);
StoredSignature StoredSignatureOf(const trust::Signature& signature);

}  // namespace jov_server
