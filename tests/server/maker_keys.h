// The maker's offline keys as the tests make them: Ed25519 key pairs, root
// documents naming them and signed by some of them, and their files as
// jov-sign keygen writes them.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_card.h"
#include "trust/release_trust.h"
#include "trust/role_documents.h"

namespace server_testing {

struct MakerKey {
  trust::PublicKey publicKey{};
  std::array<std::uint8_t, trust::kSecretKeyBytes> secretKey{};

  MakerKey() { crypto_sign_keypair(publicKey.data(), secretKey.data()); }
  std::string Id() const { return trust::KeyIdOf(publicKey); }
  trust::Signature Sign(const std::string& body) const { return trust::SignBody(body, secretKey.data()); }
  // The secret key file of jov-sign keygen.
  void WriteSecretFile(const std::filesystem::path& file) const {
    testing_support::WriteFileBytes(file, trust::ToHex(secretKey.data(), secretKey.size()) + "\n");
  }
};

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

// The keys a tool is built with.
inline trust::TrustAnchor AnchorOf(const std::vector<const MakerKey*>& keys, std::uint32_t threshold) {
  trust::TrustAnchor anchor;
  for (const MakerKey* key : keys) anchor.keys.push_back(key->publicKey);
  anchor.threshold = threshold;
  return anchor;
}

inline trust::PublicKey PublicKeyOfHex(const std::string& hex) {
  trust::PublicKey key{};
  trust::FromHex(hex, key.data(), key.size());
  return key;
}

}  // namespace server_testing
