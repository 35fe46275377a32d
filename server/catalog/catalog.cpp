#include "server/catalog/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "server/catalog/published_path.h"

namespace jov_server {

namespace {

std::int64_t MtimeNsOf(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

std::int64_t CtimeNsOf(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// Closes a descriptor on every path out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool Catalog::CachedDigest::Matches(const struct stat& info) const {
  return static_cast<std::uint64_t>(info.st_dev) == device && static_cast<std::uint64_t>(info.st_ino) == inode &&
         static_cast<std::uint64_t>(info.st_size) == size && MtimeNsOf(info) == mtimeNs && CtimeNsOf(info) == ctimeNs;
}

Catalog::Catalog(std::filesystem::path root, ManifestRules rules) : root_(std::move(root)), rules_(std::move(rules)) {}

bool Catalog::DigestOf(const std::filesystem::path& file, std::uint64_t& size, std::int64_t& mtimeNs, Md5Digest& digest,
                       std::string& error) {
  // Every update check walks the whole catalog: a file whose identity and
  // times match the cache costs one stat, not an open, a stat and a close.
  // The change time is part of the key: a file rewritten in place with its
  // old size and modification time put back still gets a new change time.
  const std::string key = file.string();
  const auto cached = cache_.find(key);
  struct stat known {};
  if (cached != cache_.end() && stat(file.c_str(), &known) == 0 && S_ISREG(known.st_mode) &&
      cached->second.Matches(known) && access(file.c_str(), R_OK) == 0) {
    size = cached->second.size;
    mtimeNs = cached->second.mtimeNs;
    digest = cached->second.digest;
    return true;
  }

  Descriptor in;
  in.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat before {};
  if (in.fd < 0 || fstat(in.fd, &before) != 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  size = static_cast<std::uint64_t>(before.st_size);
  mtimeNs = MtimeNsOf(before);
  if (cached != cache_.end() && cached->second.Matches(before)) {
    digest = cached->second.digest;
    return true;
  }
  if (!Md5OfDescriptor(in.fd, digest, error)) return false;
  // A file still being written would get a digest that matches neither its
  // old nor its new content.
  struct stat after {};
  if (fstat(in.fd, &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size || MtimeNsOf(after) != mtimeNs ||
      CtimeNsOf(after) != CtimeNsOf(before)) {
    error = "changed while it was being read";
    return false;
  }
  cache_[key] = CachedDigest{static_cast<std::uint64_t>(before.st_dev), static_cast<std::uint64_t>(before.st_ino), size,
                             mtimeNs, CtimeNsOf(before), digest};
  return true;
}

CatalogScan Catalog::Scan() {
  std::lock_guard lock(mutex_);
  CatalogScan scan;
  std::set<std::string> seen;

  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root_, ec);
  if (ec) {
    scan.problems.push_back(root_.string() + ": " + ec.message());
    return scan;
  }
  const std::filesystem::recursive_directory_iterator end;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& file = it->path();
    std::error_code statusError;
    if (it->is_directory(statusError) && !it->is_symlink(statusError)) {
      // A folder the server cannot enter would end the whole walk.
      if (access(file.c_str(), R_OK | X_OK) != 0) {
        scan.problems.push_back(file.lexically_relative(root_).generic_string() + "/: " + std::strerror(errno));
        it.disable_recursion_pending();
      }
      continue;
    }
    // Symbolic links to files are published with their target's content;
    // links to folders are not followed.
    if (!std::filesystem::is_regular_file(file, statusError)) continue;

    const std::filesystem::path relative = file.lexically_relative(root_);
    std::vector<std::string> components;
    for (const auto& part : relative) components.push_back(part.string());
    const std::string relativeText = relative.generic_string();

    std::string problem;
    std::string published = PublishedPathOf(components, problem);
    if (!problem.empty()) {
      scan.problems.push_back(relativeText + ": " + problem);
      continue;
    }
    CatalogEntry entry;
    std::uint64_t size = 0;
    if (!DigestOf(file, size, entry.mtimeNs, entry.digest, problem)) {
      scan.problems.push_back(relativeText + ": " + problem);
      continue;
    }
    seen.insert(file.string());
    if (size > UINT32_MAX) {
      scan.problems.push_back(relativeText + ": " + std::to_string(size) +
                              " bytes, more than the list's 32-bit size can hold");
      continue;
    }
    entry.publishedPath = std::move(published);
    entry.file = file;
    entry.size = static_cast<std::uint32_t>(size);
    entry.revision = RevisionTagOf(entry.digest);
    entry.useManifest = rules_.UseManifest(relativeText);
    scan.entries.push_back(std::move(entry));
  }
  if (ec) scan.problems.push_back(root_.string() + ": the walk stopped: " + ec.message());

  // Forget the digests of files that are gone.
  std::erase_if(cache_, [&](const auto& item) { return !seen.contains(item.first); });

  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const CatalogEntry& a, const CatalogEntry& b) { return a.publishedPath < b.publishedPath; });
  return scan;
}

}  // namespace jov_server
