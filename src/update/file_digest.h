// The MD5 digest of a file on the card, as 16 bytes and as hexadecimal text.
#pragma once

#include <cstddef>

#include "update/md5.h"

inline constexpr int kDigestSize = 16;

// 32 lowercase hexadecimal digits and a NUL, in a block from malloc; the
// caller releases it with free(). Returns nullptr when out of memory.
char* DigestToHex(const unsigned char digest[kDigestSize]);

// Digests the file at `utf8Path` (relative paths start at the current
// directory, the card's root). On success returns the digest text (release
// it with free()) and writes the 16 digest bytes to `digestOut`. On failure
// (the file cannot be opened, read or closed) returns nullptr and leaves
// `digestOut` as it was. Uses no shared state; safe on any thread.
char* ComputeFileDigest(const char* utf8Path, unsigned char digestOut[kDigestSize]);

// The MD5 digest of bytes that arrive in pieces (a download), from the
// `skip`-th byte on: the reply's bytes are digested while the rest of it
// is still on its way.
class RunningDigest {
 public:
  explicit RunningDigest(std::size_t skip = 0);
  void Feed(const char* data, std::size_t size);
  // The digest of everything fed past the skipped bytes.
  void Finish(unsigned char digestOut[kDigestSize]);

 private:
  Md5Context context_;
  std::size_t toSkip_;
};
