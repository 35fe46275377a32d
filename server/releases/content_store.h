// The content store: every file of every release, once, named by the
// SHA-256 of its bytes (STORE/ab/abcdef...). Shared by the instances (a
// folder on a shared mount) and by nginx, which sends the files from it.
// A file is never changed once stored, so a release's list stays true.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/catalog/published_file_digest.h"

namespace jov_server {

struct StoredContent {
  std::string key;  // 64 hex digits
  std::uint64_t size = 0;
  Md5Digest md5{};
  bool alreadyStored = false;
};

class ContentStore {
 public:
  explicit ContentStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Copies `source` in, reading it once for its digests; a content stored
  // before is kept as it is (`alreadyStored`). Durable once Sync returned
  // true. Before a byte is read, refuses anything but a regular file (a
  // FIFO put in its place is not waited on, a link put there not
  // followed) and a file of more than `maxBytes`.
  bool Put(const std::filesystem::path& source, StoredContent& stored, std::string& error,
           std::uint64_t maxBytes = UINT64_MAX) const;
  // Removes a content; one already gone is no error.
  bool Remove(const std::string& key, std::string& error) const;
  // Makes every file put so far durable, with their folders: one sync of
  // the store's file system instead of three per file (a release of
  // 30,000 files would otherwise wait for 90,000).
  bool Sync(std::string& error) const;

  std::filesystem::path PathOf(const std::string& key) const;
  // The file creates and removals take turns on (see store_lock.h).
  std::filesystem::path LockFile() const { return root_ / ".lock"; }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace jov_server
