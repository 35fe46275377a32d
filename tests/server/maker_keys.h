// Root documents as the service's tests make them: naming the maker's keys
// (tests/support/signing_keys.h) and the service's freshness key, signed by
// some of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/signing_keys.h"
#include "trust/release_trust.h"
#include "trust/role_documents.h"

namespace server_testing {

using MakerKey = testing_support::SigningKey;
using testing_support::AnchorOf;

struct RootRoles {
  std::vector<const MakerKey*> root;
  std::uint32_t rootThreshold = 1;
  std::vector<const MakerKey*> release;
  std::uint32_t releaseThreshold = 1;
  trust::PublicKey freshness{};
};

// Root `version` naming `roles`, signed by `signers`, expiring at `expires`.
inline trust::SignedDocument MakeRoot(std::int64_t version, const RootRoles& roles,
                                      const std::vector<const MakerKey*>& signers,
                                      std::int64_t expires = 4102444800 /* 2100 */) {
  trust::RootDocument root;
  root.version = version;
  root.expires = expires;
  const auto name = [&](const std::vector<const MakerKey*>& keys, std::uint32_t threshold, trust::RoleKeys& role) {
    for (const MakerKey* key : keys) {
      root.keys[key->Id()] = key->publicKey;
      role.keyIds.push_back(key->Id());
    }
    role.threshold = threshold;
  };
  name(roles.root, roles.rootThreshold, root.root);
  name(roles.release, roles.releaseThreshold, root.release);
  root.keys[trust::KeyIdOf(roles.freshness)] = roles.freshness;
  root.freshness = {1, {trust::KeyIdOf(roles.freshness)}};
  trust::SignedDocument document;
  document.body = trust::RootBody(root);
  for (const MakerKey* signer : signers) document.signatures.push_back(signer->Sign(document.body));
  return document;
}

inline trust::PublicKey PublicKeyOfHex(const std::string& hex) {
  trust::PublicKey key{};
  trust::FromHex(hex, key.data(), key.size());
  return key;
}

}  // namespace server_testing
