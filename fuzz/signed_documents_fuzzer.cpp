// The maker's signed documents as a server, a mirror or a proxy may send
// them: the whole check, and each role's parser on every document's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust/release_trust.h"
#include "trust/role_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any key will do: no input can forge its signatures, so the parsers and
  // the chain's walk are what is exercised.
  trust::TrustAnchor anchor;
  anchor.keys.push_back(trust::PublicKey{});
  anchor.threshold = 1;
  trust::CheckSignedRelease(text, anchor, {1, 1}, 1800000000);

  std::vector<trust::SignedDocument> documents;
  std::string error;
  trust::ParseDocuments(text, &documents, &error);
  for (const trust::SignedDocument& document : documents) {
    trust::RootDocument root;
    trust::ReleaseDocument release;
    trust::FreshnessDocument freshness;
    if (trust::ParseRoot(document.body, &root, &error)) trust::RootBody(root);
    if (trust::ParseRelease(document.body, &release, &error)) trust::ReleaseBody(release);
    if (trust::ParseFreshness(document.body, &freshness, &error)) trust::FreshnessBody(freshness);
  }
  return 0;
}
