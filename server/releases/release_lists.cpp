/*
 * Turns stored release files into update lists and keeps up to eight of them in memory, with their
 * encoded replies. Of loads a list and ReplyOf builds on it; both let go of the mutex during the
 * slow work, so two threads may do it at once, and the code after each relock settles whose result
 * is kept. Callers share ownership, so a list dropped here lives on while in use.
 */
#include "server/releases/release_lists.h"

#include <charconv>
#include <cstring>

#include "server/catalog/update_list_reply.h"

namespace jov_server {

namespace {

constexpr std::string_view kKeyPrefix = "release:";
// Releases kept decoded at once: the few a fleet's groups follow.
constexpr std::size_t kKeptLists = 8;

}  // namespace

std::string ReleaseListKey(std::int64_t releaseId) { return std::string(kKeyPrefix) + std::to_string(releaseId); }

std::optional<std::int64_t> ReleaseOfListKey(std::string_view key) {
  if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
  key.remove_prefix(kKeyPrefix.size());
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // The whole rest must be one positive number that fits 64 bits: "release:12" gives 12, while
  // "release:", "release:12x" and "release:0" give none.
  if (ec != std::errc() || end != key.data() + key.size() || id <= 0) return std::nullopt;
  return id;
}

std::shared_ptr<const EntryList> ReleaseLists::Of(std::int64_t releaseId, bool* failed) {
  {
    std::lock_guard lock(mutex_);
    const auto found = lists_.find(releaseId);
    if (found != lists_.end()) return found->second.list;
  }
  const std::optional<std::vector<ReleaseFile>> files = storage_.ReleaseFiles(releaseId);
  if (!files) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  if (files->empty()) return nullptr;
  auto list = std::make_shared<EntryList>();
  list->reserve(files->size());
  for (const ReleaseFile& file : *files) {
    CatalogEntry entry;
    entry.publishedPath = file.path;
    entry.file = store_.PathOf(file.content);
    entry.size = static_cast<std::uint32_t>(file.size);
    entry.useManifest = file.useManifest;
    if (file.md5.size() == entry.digest.size()) std::memcpy(entry.digest.data(), file.md5.data(), entry.digest.size());
    entry.revision = RevisionTagOf(entry.digest);
    list->push_back(std::move(entry));
  }
  std::lock_guard lock(mutex_);
  // Drops the lowest release number, not the one unused longest: with 3 to 10 kept, adding 11
  // drops 3. Nothing goes if another thread stored this release meanwhile.
  if (lists_.size() >= kKeptLists && lists_.count(releaseId) == 0) lists_.erase(lists_.begin());
  // emplace leaves an existing entry alone, so threads that loaded the same release at once end up
  // sharing the first list.
  return lists_.emplace(releaseId, Kept{std::move(list), nullptr}).first->second.list;
}

std::shared_ptr<const std::string> ReleaseLists::ReplyOf(std::int64_t releaseId, bool* failed) {
  const std::shared_ptr<const EntryList> list = Of(releaseId, failed);
  if (!list) return nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = lists_.find(releaseId);
    if (found != lists_.end() && found->second.reply) return found->second.reply;
  }
  // Encoded outside the lock; two logins at once may both encode it.
  auto reply = std::make_shared<const std::string>(EncodeUpdateList(*list));
  std::lock_guard lock(mutex_);
  const auto found = lists_.find(releaseId);
  // The entry may have been dropped or loaded anew meanwhile; a reply is kept only beside the very
  // list it was encoded from.
  if (found != lists_.end() && found->second.list == list) found->second.reply = reply;
  return reply;
}

}  // namespace jov_server
