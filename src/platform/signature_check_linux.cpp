/*
 * Accepts a program only if the trailer at its end holds a valid Ed25519 signature of all bytes
 * before it. The key is decoded first, then the whole file is read into memory, split into
 * program, signature and magic, and verified with libsodium. Any failure on the way returns false.
 */
#include "platform/signature_check.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/signed_file_format.h"

namespace platform {

namespace {

bool DecodePublicKey(std::string_view hex, unsigned char (&key)[kSigningPublicKeyBytes]) {
  if (hex.size() != 2 * kSigningPublicKeyBytes) return false;
  std::size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(key, sizeof key, hex.data(), hex.size(), nullptr, &decoded, &end) != 0) return false;
  // Given an end pointer, sodium_hex2bin stops at a non-hex character and still reports success,
  // so both the byte count and the stopping place are checked.
  return decoded == sizeof key && end == hex.data() + hex.size();
}

// The whole of a regular file; false when it cannot be read completely.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    try {
      // The size comes from the file system, so a huge file may not fit in memory; that counts as
      // unreadable.
      bytes->resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
      ok = false;
    } catch (const std::length_error&) {
      ok = false;
    }
  }
  std::size_t done = 0;
  while (ok && done < bytes->size()) {
    // One read may return fewer bytes than asked, so the loop goes on from `done`.
    const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;  // shrank under us, or failed
    else done += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace

bool VerifyFileSignature(const std::string& path, std::string_view expectedSigner) {
  // A return of 1 means already initialised, so only negative values are failures.
  if (sodium_init() < 0) return false;
  unsigned char publicKey[kSigningPublicKeyBytes];
  if (!DecodePublicKey(expectedSigner, publicKey)) return false;

  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, &bytes)) return false;
  // An empty program is no program, even if someone signed it.
  if (bytes.size() <= kSignatureTrailerBytes) return false;

  // A 1000-byte file has a 72-byte trailer: 928 signed bytes, the signature at 928, the magic at
  // 992.
  const std::size_t signedSize = bytes.size() - kSignatureTrailerBytes;
  const unsigned char* signature = bytes.data() + signedSize;
  const unsigned char* magic = signature + kSignatureBytes;
  if (std::memcmp(magic, kSignatureMagic, kSignatureMagicBytes) != 0) return false;
  return crypto_sign_verify_detached(signature, bytes.data(), signedSize, publicKey) == 0;
}

}  // namespace platform
