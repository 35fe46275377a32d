/*
 * Computes MD5 digests in two ways: over a whole file read from disk, and over bytes handed in
 * piece by piece as they arrive. The whole-file path goes through three small per-platform
 * functions and keeps its block and context local to the call. The running path keeps its context
 * in the object, so pieces must be fed in stream order and before the digest is finished.
 */
#include "update/file_digest.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update/md5.h"

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <string>

#include "text/utf.h"
#else
#include <unistd.h>
#endif

namespace {

// MD5 is fed in 1024-byte pieces, but the file is read in far larger
// blocks: on a card full of current files the digest is the hot path, and
// one system call per KiB would cost more than the hashing.
constexpr std::size_t kFeedChunk = 1024;
constexpr std::size_t kReadBlock = 1024 * 1024;

#ifdef _WIN32
constexpr std::size_t kWidePathCapacity = 1024;  // wide characters, NUL included

// Read-only; others may read the file meanwhile but not write it.
int OpenForDigest(const char* utf8Path) {
  const std::u16string wide = Utf8ToUtf16(utf8Path);
  // The size leaves out the NUL, so 1023 characters is the longest path accepted; 1024 counts as a
  // failed open.
  if (wide.size() >= kWidePathCapacity) return -1;
  int fd = -1;
  if (_wsopen_s(&fd, reinterpret_cast<const wchar_t*>(wide.c_str()), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) != 0)
    return -1;
  return fd;
}
long long ReadSome(int fd, unsigned char* buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}
int CloseFile(int fd) { return _close(fd); }
#else
int OpenForDigest(const char* utf8Path) {
  const int fd = open(utf8Path, O_RDONLY | O_CLOEXEC);
  // Cards are slow; ask for generous read-ahead. Only a hint.
  if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}
long long ReadSome(int fd, unsigned char* buffer, std::size_t size) {
  // A signal can interrupt the read before any byte arrives; without the retry that would count as
  // an unreadable file.
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}
int CloseFile(int fd) { return close(fd); }
#endif

}  // namespace

char* DigestToHex(const unsigned char digest[kDigestSize]) {
  static const char kDigits[] = "0123456789abcdef";
  char* text = static_cast<char*>(std::malloc(2 * kDigestSize + 1));
  if (text == nullptr) return nullptr;
  for (int i = 0; i < kDigestSize; ++i) {
    // High half first: the byte 0x3a becomes '3' and then 'a'.
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  text[2 * kDigestSize] = '\0';
  return text;
}

char* ComputeFileDigest(const char* utf8Path, unsigned char digestOut[kDigestSize]) {
  if (utf8Path == nullptr) return nullptr;

  unsigned char* block = static_cast<unsigned char*>(std::malloc(kReadBlock));
  if (block == nullptr) return nullptr;

  const int fd = OpenForDigest(utf8Path);
  if (fd < 0) {
    std::free(block);
    return nullptr;
  }

  Md5Context context;
  Md5Init(&context);
  bool readFailed = false;
  for (;;) {
    const long long got = ReadSome(fd, block, kReadBlock);
    if (got == 0) break;
    if (got < 0) {
      readFailed = true;
      break;
    }
    // The last piece may be short: 2500 bytes read are fed as 1024, 1024 and 452.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(got); offset += kFeedChunk) {
      const std::size_t piece = std::min(kFeedChunk, static_cast<std::size_t>(got) - offset);
      Md5Update(&context, block + offset, static_cast<std::uint32_t>(piece));
    }
  }
  std::free(block);
  // Closed before the read result is looked at, so the descriptor is released after a failed read
  // too.
  const bool closeFailed = CloseFile(fd) != 0;
  if (readFailed || closeFailed) return nullptr;

  Md5Final(&context);
  std::memcpy(digestOut, context.digest, kDigestSize);
  return DigestToHex(context.digest);
}

RunningDigest::RunningDigest(std::size_t skip) : toSkip_(skip) { Md5Init(&context_); }

void RunningDigest::Feed(const char* data, std::size_t size) {
  // The skip may span several calls: with 2 to skip, a first piece of 1 byte is dropped whole and
  // the next piece loses its first byte.
  const std::size_t skipped = std::min(size, toSkip_);
  toSkip_ -= skipped;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data) + skipped;
  size -= skipped;
  while (size > 0) {
    // Md5Update takes a 32-bit length, so a larger size is cut into pieces that fit.
    const std::size_t piece = std::min(size, kReadBlock);
    Md5Update(&context_, bytes, static_cast<std::uint32_t>(piece));
    bytes += piece;
    size -= piece;
  }
}

void RunningDigest::Finish(unsigned char digestOut[kDigestSize]) {
  // This clears the chaining state, so the object can't go on to digest more bytes afterwards.
  Md5Final(&context_);
  std::memcpy(digestOut, context_.digest, kDigestSize);
}
