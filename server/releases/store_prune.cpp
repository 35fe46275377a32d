/*
 * Removes from the store the contents that no release lists, their smaller forms and left-over
 * temporaries. The store is locked alone first, then the listed contents are read, then the
 * folders are walked, and the lock is held until the end. The files and bytes removed are added to
 * the caller's totals.
 */
#include "server/releases/store_prune.h"

#include <set>
#include <vector>

#include "server/releases/store_lock.h"

namespace jov_server {

namespace {

namespace fs = std::filesystem;

bool IsContentKey(const std::string& name) {
  // Only lowercase digits count, so a name in capitals is never taken for a content.
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What the store may hold that is the store's own: a content under its
// folder of two digits, a temporary of a copy, and the smaller forms of
// a content (zstd/ab/KEY, patch/ab/KEY/MD5), which go with it. Anything
// else is left.
bool IsPrunable(const fs::path& relative, const std::set<std::string>& listed) {
  const std::string name = relative.filename().string();
  // Directly in the root only temporaries go. Creates hold the lock shared, so none is still
  // writing one while this runs.
  if (relative.parent_path().empty()) return name.starts_with(".incoming-");
  const auto unlisted = [&](const std::string& key) { return IsContentKey(key) && listed.count(key) == 0; };
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.string());
  if (parts.size() == 3 && parts[0] == "zstd") return parts[1] == name.substr(0, 2) && unlisted(name);
  if (parts.size() == 4 && parts[0] == "patch") return parts[1] == parts[2].substr(0, 2) && unlisted(parts[2]);
  // The folder must match the name: a key starting with "ab" is prunable under ab/, but left alone
  // under cd/.
  return parts.size() == 2 && parts[0] == name.substr(0, 2) && unlisted(name);
}

}  // namespace

bool PruneStore(Storage& storage, const ContentStore& store, PrunedStore& pruned, std::string& error) {
  const std::optional<StoreLock> alone = StoreLock::Take(store.LockFile(), StoreLock::Mode::kAlone, error);
  if (!alone) return false;
  // Read only once the lock is held: a release committed between an earlier read and the lock
  // would have its files taken for unlisted and removed.
  const std::optional<std::vector<std::string>> contents = storage.ListedContents();
  if (!contents) {
    error = "cannot read the releases' files: " + storage.LastError();
    return false;
  }
  const std::set<std::string> listed(contents->begin(), contents->end());
  std::error_code ec;
  fs::recursive_directory_iterator it(store.Root(), ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Links are asked about first, because the test for a regular file follows them.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (!IsPrunable(it->path().lexically_relative(store.Root()), listed)) continue;
    const std::uint64_t size = it->file_size(ec);
    // The size was read before, as it is gone with the file. A file that has already vanished also
    // stops the run, without a system reason in the message; what was removed until then stays
    // counted.
    if (ec || !fs::remove(it->path(), ec) || ec) {
      error = "cannot remove " + it->path().string() + (ec ? ": " + ec.message() : "");
      return false;
    }
    ++pruned.files;
    pruned.bytes += size;
  }
  // Reached when the store could not be opened or a step of the walk failed, both of which end the
  // loop early.
  if (ec) {
    error = "cannot walk the store " + store.Root().string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace jov_server
