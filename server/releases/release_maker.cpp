#include "server/releases/release_maker.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "server/catalog/update_list_reply.h"
#include "server/common/clock.h"
#include "server/common/plain_text.h"
#include "server/releases/release_folder.h"
#include "server/releases/release_reference.h"
#include "server/releases/store_lock.h"

namespace jov_server {

namespace {

// A list's size field is 32 bits wide.
constexpr std::uint64_t kMaxFileBytes = UINT32_MAX;

bool CheckNameAndNotes(const std::string& name, const std::string& notes, std::string& error) {
  if (name.empty() || name.size() > 128 || !IsPlainText(name)) {
    error = "a release's name is 1 to 128 bytes of UTF-8 text without control characters (tabs, line breaks, "
            "escapes)";
    return false;
  }
  if (!IsPlainText(notes)) {
    error = "a release's notes are UTF-8 text without control characters (tabs, line breaks, escapes)";
    return false;
  }
  if (NameReadsAsNumber(name)) {
    error = "a release's name cannot be all digits: \"" + name +
            "\" would read as a release's number (add a letter, e.g. \"v2\" or \"spring-2\")";
    return false;
  }
  return true;
}

// Copies the files in and makes the release; false with `error` set.
// `added`: the contents this create stored that were not stored before.
bool CopyAndCreate(Storage& storage, const ContentStore& store, const ReleaseFolder& folder, const NewRelease& wanted,
                   ReleaseRecord& made, std::vector<std::string>& added, std::string& error) {
  std::vector<ReleaseFile> files;
  files.reserve(folder.files.size());
  std::uint64_t total = 0;
  for (const ReleaseSource& source : folder.files) {
    StoredContent stored;
    // The bytes stored are the release's: a file changed since the walk is
    // listed as it was copied, or refused when it grew past a list's limit.
    if (!store.Put(source.file, stored, error, kMaxFileBytes)) return false;
    if (!stored.alreadyStored) added.push_back(stored.key);
    files.push_back({source.publishedPath, stored.size,
                     std::string(reinterpret_cast<const char*>(stored.md5.data()), stored.md5.size()),
                     source.useManifest, stored.key});
    total += stored.size;
  }
  // Every file durable before the release that lists them.
  if (!store.Sync(error)) return false;
  made = ReleaseRecord{0, wanted.name, wanted.notes, UnixSeconds(), files.size(), total};
  bool nameTaken = false;
  const std::int64_t expires = made.created + wanted.expiresDays * 86400;
  std::string documentError;
  const auto document = [&](std::int64_t number) {
    ReleaseRecord numbered = made;
    numbered.id = number;
    // Every content key is the SHA-256 the store just computed.
    return StoredReleaseDocument{ReleaseDocumentBody(numbered, files, expires, documentError).value_or(""), expires, {}};
  };
  const std::optional<std::int64_t> id = storage.CreateRelease(made, files, &nameTaken, document);
  if (!id) {
    error = nameTaken                ? "a release named " + wanted.name + " exists already"
            : !documentError.empty() ? documentError
                                     : storage.LastError();
    return false;
  }
  made.id = *id;
  return true;
}

// Takes back what a refused create stored: once every create under way
// has ended, what no release lists. A content stored before this create
// began is never in `added`.
void RemoveAdded(Storage& storage, const ContentStore& store, const std::vector<std::string>& added,
                 std::string& error) {
  if (added.empty()) return;
  std::string problem;
  const std::optional<StoreLock> alone = StoreLock::Take(store.LockFile(), StoreLock::Mode::kAlone, problem);
  const std::optional<std::vector<std::string>> listed = alone ? storage.ListedContents() : std::nullopt;
  if (!listed) {
    error += "\n(the " + std::to_string(added.size()) + " files it stored stay in the store: " +
             (alone ? storage.LastError() : problem) + ")";
    return;
  }
  const std::set<std::string> kept(listed->begin(), listed->end());
  for (const std::string& key : added) {
    if (kept.count(key) == 0 && !store.Remove(key, problem)) error += "\n(" + problem + ")";
  }
}

}  // namespace

bool MakeRelease(Storage& storage, const ContentStore& store, const ManifestRules& rules, const NewRelease& wanted,
                 ReleaseRecord& made, std::string& error) {
  if (!CheckNameAndNotes(wanted.name, wanted.notes, error)) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(wanted.from, ec)) {
    error = wanted.from.string() + " is not a folder";
    return false;
  }
  const ReleaseFolder folder = ListReleaseFolder(wanted.from, rules);
  if (!folder.problems.empty()) {
    error = wanted.from.string() + " holds files that cannot be published:";
    for (const std::string& problem : folder.problems) error += "\n  " + problem;
    return false;
  }
  if (folder.files.empty() || folder.files.size() > kMaxListEntries) {
    error = wanted.from.string() + (folder.files.empty() ? " holds no file" : " holds more files than one list carries");
    return false;
  }
  std::vector<std::string> added;
  bool created = false;
  {
    std::optional<StoreLock> shared = StoreLock::Take(store.LockFile(), StoreLock::Mode::kShared, error);
    if (!shared) return false;
    created = CopyAndCreate(storage, store, folder, wanted, made, added, error);
  }
  if (!created) RemoveAdded(storage, store, added, error);
  return created;
}

}  // namespace jov_server
