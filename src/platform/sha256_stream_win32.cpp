/*
 * Hashes through the Windows CNG library: streams share one algorithm provider, and each owns a
 * hash object from constructor to destructor. A failure at any step sets failed_, which stops
 * further hashing and makes Finish return false.
 */
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include "platform/sha256_stream.h"

namespace platform {

namespace {

// One provider for the process: opening it is the costly part.
BCRYPT_ALG_HANDLE Provider() {
  // Set once, even when threads race here. A failed opening is kept too, as null, so later streams
  // fail as well.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return BCRYPT_ALG_HANDLE{};
    return opened;
  }();
  return provider;
}

}  // namespace

Sha256Stream::Sha256Stream() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (Provider() == nullptr || BCryptCreateHash(Provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) failed_ = true;
  state_ = hash;
}

Sha256Stream::~Sha256Stream() {
  if (state_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256Stream::Feed(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (!failed_ && size > 0) {
    // The length parameter is a 32-bit ULONG, so larger input goes in pieces of 1 GiB: 2.5 GiB
    // takes three calls.
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), const_cast<PUCHAR>(bytes), piece, 0) != 0) {
      failed_ = true;
    }
    bytes += piece;
    size -= piece;
  }
}

bool Sha256Stream::Finish(std::array<std::uint8_t, 32>* digest) {
  if (!failed_ &&
      BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest->data(), static_cast<ULONG>(digest->size()), 0) != 0) {
    failed_ = true;
  }
  return !failed_;
}

}  // namespace platform
