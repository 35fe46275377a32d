/*
 * Builds the whole reply in one zero-filled buffer and then writes fields at fixed offsets, so
 * bytes that are not written, such as the path padding, go out as zero.
 */
#include "server/update_list.h"

#include <algorithm>
#include <cstring>

namespace jov_server {

std::string EncodeUpdateList(const std::vector<CatalogEntry>& entries) {
  std::string reply(kListHeaderBytes + kListEntryBytes * entries.size(), '\0');
  const std::size_t count = entries.size();
  reply[0] = 'L';
  // High byte first: 300 entries give 0x01 and 0x2C.
  reply[2] = static_cast<char>((count >> 8) & 0xFF);
  reply[3] = static_cast<char>(count & 0xFF);

  char* out = reply.data() + kListHeaderBytes;
  for (const CatalogEntry& entry : entries) {
    // path: NUL-terminated inside its field; the rest stays zero.
    std::memcpy(out, entry.publishedPath.data(), std::min(entry.publishedPath.size(), kEntryPathField - 1));
    out[248] = static_cast<char>((entry.size >> 24) & 0xFF);
    out[249] = static_cast<char>((entry.size >> 16) & 0xFF);
    out[250] = static_cast<char>((entry.size >> 8) & 0xFF);
    out[251] = static_cast<char>(entry.size & 0xFF);
    // The copy takes the revision's own length; bytes 252 to 266, 15 in all, lie before the flag.
    std::memcpy(out + 252, entry.revision.data(), entry.revision.size());
    out[267] = entry.useManifest ? 1 : 0;
    std::memcpy(out + 268, entry.digest.data(), entry.digest.size());
    out += kListEntryBytes;
  }
  return reply;
}

}  // namespace jov_server
