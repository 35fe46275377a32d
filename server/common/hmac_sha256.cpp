/*
 * Feeds key and text through libsodium's init, update and final steps, because init takes the
 * key's length.
 */
#include "server/common/hmac_sha256.h"

#include <sodium.h>

namespace jov_server {

std::string HmacSha256(std::string_view key, std::string_view text) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The length is passed because the raw bytes may include zeros, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

}  // namespace jov_server
