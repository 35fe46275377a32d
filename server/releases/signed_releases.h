// What the service knows of the maker's keys: the chain of root documents
// it was given (root add), the newest of which names the release keys that
// must sign a release and the freshness key the instances sign with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"
#include "trust/role_documents.h"

namespace jov_server {

struct RootChain {
  std::vector<trust::SignedDocument> documents;  // by version
  std::optional<trust::RootDocument> newest;     // none before the first root add
};

// The stored roots; none with `error` set when the database fails or a
// stored one does not read as a root.
std::optional<RootChain> LoadRoots(Storage& storage, std::string& error);

// Why `candidate` may not be the next root of `chain` at `now`; "" when it
// may. The first must be signed by its own root threshold, each next one
// (one version after the newest) by the root threshold of the newest and
// by its own. `*root` gets the candidate's body when it reads as a root.
std::string RootRefusal(const RootChain& chain, const trust::SignedDocument& candidate, std::int64_t now,
                        trust::RootDocument* root);

struct SignatureCount {
  std::uint32_t present = 0;  // distinct release keys of the root that signed
  std::uint32_t threshold = 0;
};
// Whether this instance can sign freshness under `root`: its secrets file
// holds a freshness key, and the root names it. Otherwise `problem` says
// what the maker does about it.
enum class FreshnessKeyCheck { kUsable, kNoKey, kKeyNotNamed };
FreshnessKeyCheck CheckFreshnessKey(const trust::RootDocument& root, const ServiceSecrets* secrets,
                                    std::string& problem);

SignatureCount CountReleaseSignatures(const trust::RootDocument& root, const StoredReleaseDocument& document);

// The signatures of `signed` to keep for `stored`: its body must be the
// stored body byte for byte, and each signature must hold for a release
// key of `root`. False with `error` saying why not (nothing is kept then).
bool AcceptReleaseSignatures(const trust::RootDocument& root, const StoredReleaseDocument& stored,
                             const trust::SignedDocument& signedCopy, std::vector<StoredSignature>& accepted,
                             std::string& error);

}  // namespace jov_server
