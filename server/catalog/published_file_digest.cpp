/*
 * Computes the MD5 of a descriptor's content in blocks of up to 1 MiB, and cuts a digest's hex
 * text down to a revision tag.
 */
#include "server/catalog/published_file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/common/hex.h"
#include "update/md5.h"

namespace jov_server {

bool Md5OfDescriptor(int fd, Md5Digest& digest, std::string& error) {
  Md5Context context;
  Md5Init(&context);
  std::vector<unsigned char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    // pread with its own offset starts at byte 0 wherever the descriptor's position is, and leaves
    // that position alone.
    const ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    Md5Update(&context, buffer.data(), static_cast<std::uint32_t>(got));
    offset += got;
  }
  Md5Final(&context);
  std::memcpy(digest.data(), context.digest, digest.size());
  return true;
}

RevisionTag RevisionTagOf(const Md5Digest& digest) {
  const std::string hex = HexOf(digest.data(), digest.size());
  RevisionTag tag{};
  // The digits fill the whole tag; there is no terminating NUL.
  std::memcpy(tag.data(), hex.data(), tag.size());
  return tag;
}

}  // namespace jov_server
