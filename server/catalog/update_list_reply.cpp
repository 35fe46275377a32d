/*
 * Builds the reply as one string, a header made from the entry count followed by one record per
 * entry in the order given.
 */
#include "server/catalog/update_list_reply.h"

#include "protocol/list_record.h"

namespace jov_server {

std::string EncodeUpdateList(const std::vector<CatalogEntry>& entries) {
  std::string reply = ListReplyHeader(entries.size());
  reply.reserve(kListHeaderSize + kListEntrySize * entries.size());
  for (const CatalogEntry& entry : entries) {
    // Built from iterator ranges, so zero bytes inside the digest are kept.
    const std::string revision(entry.revision.begin(), entry.revision.end());
    const std::string digest(entry.digest.begin(), entry.digest.end());
    reply += EncodeListRecord(entry.publishedPath, entry.size, revision, entry.useManifest, digest);
  }
  return reply;
}

}  // namespace jov_server
