// What the tool checks before it changes anything on a card: the signed
// documents the server sent beside the update list, against the maker's
// root keys built into the tool and the highest versions accepted before
// (the rollback floor). The result is the release the list must match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust/role_documents.h"

namespace trust {

// The root keys the tool is built with, and how many of them must sign.
struct TrustAnchor {
  std::vector<PublicKey> keys;
  std::uint32_t threshold = 0;
};

// The highest versions accepted so far (0: none).
struct RollbackFloor {
  std::int64_t root = 0;
  std::int64_t freshness = 0;
};

enum class Refusal {
  kNone,
  kMalformed,    // detail: what is malformed
  kMissing,      // detail: the document that is missing
  kSignatures,   // detail: the document without enough good signatures
  kExpired,      // detail: the document; expiry: its expiry
  kRolledBack,   // detail: the document; version, floor
  kNotCurrent,   // detail: the release the freshness document does not name as sent
};

struct CheckedRelease {
  Refusal refusal = Refusal::kNone;
  std::string detail;
  std::int64_t expiry = 0;
  std::int64_t version = 0;
  std::int64_t floor = 0;
  // Accepted: the floor to keep from now on, and the signed release.
  RollbackFloor accepted;
  ReleaseDocument release;
};

// Checks `documents` (the reply's text) at Unix time `now`.
CheckedRelease CheckSignedRelease(std::string_view documents, const TrustAnchor& anchor, const RollbackFloor& floor,
                                  std::int64_t now);

// How many distinct keys of `role` (ids resolved in `keys`) signed `document`.
std::uint32_t GoodSignatures(const SignedDocument& document, const RoleKeys& role,
                             const std::map<std::string, PublicKey>& keys);

// Follows the chain of root documents (any order; only versions that
// follow each other are taken) from the keys of `anchor`: the first root
// that enough anchor keys and enough of its own root keys signed, then each
// next version signed by enough root keys of the one before and of itself.
// Empty `refusal` when no root verifies.
CheckedRelease FollowRoots(const std::vector<SignedDocument>& roots, const TrustAnchor& anchor, RootDocument* trusted);

}  // namespace trust
