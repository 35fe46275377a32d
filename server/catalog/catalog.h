// The catalog: the folder whose files the card is to hold. A scan lists
// every regular file below it in a fixed order, with what the update list
// says about each. MD5 digests are cached and computed again when a file's
// inode, size, modification time or change time differ.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/list_record.h"
#include "server/catalog/manifest_rules.h"
#include "server/catalog/published_file_digest.h"

namespace jov_server {

// The list's count is 16 bits wide.

struct CatalogEntry {
  std::string publishedPath;   // "\"-separated, as the card gets it
  std::filesystem::path file;  // where the server reads it
  std::uint32_t size = 0;
  std::int64_t mtimeNs = 0;  // the modification time the digest belongs to
  RevisionTag revision{};
  bool useManifest = false;
  Md5Digest digest{};

  bool operator==(const CatalogEntry&) const = default;
};

struct CatalogScan {
  std::vector<CatalogEntry> entries;  // sorted by published path
  // Files left out, each with the reason ("path: why").
  std::vector<std::string> problems;
};

class Catalog {
 public:
  Catalog(std::filesystem::path root, ManifestRules rules);

  // Thread-safe. Files that cannot be published are left out and named in
  // `problems`; the rest are listed.
  CatalogScan Scan();

 private:
  struct CachedDigest {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    Md5Digest digest{};

    bool Matches(const struct stat& info) const;
  };

  bool DigestOf(const std::filesystem::path& file, std::uint64_t& size, std::int64_t& mtimeNs, Md5Digest& digest,
                std::string& error);

  std::filesystem::path root_;
  ManifestRules rules_;
  std::mutex mutex_;
  std::map<std::string, CachedDigest> cache_;
};

}  // namespace jov_server
