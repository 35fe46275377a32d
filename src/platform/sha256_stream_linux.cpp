/*
 * Hashes through an OpenSSL digest context that the constructor starts, Feed extends and Finish
 * closes. The first failure sets failed_, after which Feed and Finish no longer call OpenSSL and
 * Finish returns false.
 */
#include <openssl/evp.h>

#include "platform/sha256_stream.h"

namespace platform {

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) failed_ = true;
  state_ = context;
}

// After a failed allocation state_ is null, which EVP_MD_CTX_free accepts.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256Stream::Feed(const void* data, std::size_t size) {
  if (!failed_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1) failed_ = true;
}

bool Sha256Stream::Finish(std::array<std::uint8_t, 32>* digest) {
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest->data(), &length) != 1 ||
      length != digest->size()) {
    failed_ = true;
  }
  return !failed_;
}

}  // namespace platform
