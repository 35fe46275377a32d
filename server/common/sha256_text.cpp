/*
 * Hashes the whole text in one libsodium call and returns the 32 bytes as 64 lowercase hex digits.
 */
#include "server/common/sha256_text.h"

#include <sodium.h>

#include "server/common/hex.h"

namespace jov_server {

std::string Sha256Hex(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return HexOf(hash, sizeof hash);
}

}  // namespace jov_server
