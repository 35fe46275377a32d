// The maker's keys as the tests make them (Ed25519 pairs, their files as
// jov-sign keygen writes them), a root of any keys and thresholds, and any
// document signed by any keys.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trust/release_trust.h"
#include "trust/role_documents.h"
#include "trust/signed_document.h"

namespace testing_support {

// A new Ed25519 key pair each time one is made.
struct SigningKey {
  trust::PublicKey publicKey{};
  std::array<std::uint8_t, trust::kSecretKeyBytes> secretKey{};

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publicKey.data(), secretKey.data());
  }
  std::string Id() const { return trust::KeyIdOf(publicKey); }
  std::string PublicHex() const { return trust::ToHex(publicKey.data(), publicKey.size()); }
  trust::Signature Sign(const std::string& body) const { return trust::SignBody(body, secretKey.data()); }
  // The secret key file as jov-sign keygen writes it.
  void WriteSecretFile(const std::filesystem::path& file) const {
    std::ofstream(file, std::ios::binary) << trust::ToHex(secretKey.data(), secretKey.size()) << "\n";
  }
};

inline trust::RoleKeys RoleOf(std::uint32_t threshold, const std::vector<const SigningKey*>& keys) {
  trust::RoleKeys role;
  role.threshold = threshold;
  for (const SigningKey* key : keys) role.keyIds.push_back(key->Id());
  return role;
}

// A root of `version` naming every key of the three roles.
inline trust::RootDocument MakeRoot(std::int64_t version, std::int64_t expires, const trust::RoleKeys& root,
                                    const trust::RoleKeys& release, const trust::RoleKeys& freshness,
                                    const std::vector<const SigningKey*>& keys) {
  trust::RootDocument document;
  document.version = version;
  document.expires = expires;
  for (const SigningKey* key : keys) document.keys[key->Id()] = key->publicKey;
  document.root = root;
  document.release = release;
  document.freshness = freshness;
  return document;
}

inline trust::SignedDocument Signed(std::string body, const std::vector<const SigningKey*>& signers) {
  trust::SignedDocument document;
  document.body = std::move(body);
  for (const SigningKey* key : signers) document.signatures.push_back(trust::SignBody(document.body, key->secretKey.data()));
  return document;
}

// The keys a tool is built with.
inline trust::TrustAnchor AnchorOf(const std::vector<const SigningKey*>& keys, std::uint32_t threshold) {
  trust::TrustAnchor anchor;
  anchor.threshold = threshold;
  for (const SigningKey* key : keys) anchor.keys.push_back(key->publicKey);
  return anchor;
}

}  // namespace testing_support
