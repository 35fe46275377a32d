/*
 * Creates, looks up and ends login sessions, whose rows live in Storage while the client holds the
 * id. Create and CreateForRelease save a row for the list under a key and then store a session
 * that names this key; Touch goes the other way, from id to session row to list. Decoded lists are
 * shared through a small cache, the state that the mutex guards.
 */
#include "server/auth/sessions.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "server/common/hex.h"
#include "server/common/sha256_text.h"
#include "server/catalog/stored_list.h"
#include "server/releases/release_lists.h"
#include "server/common/clock.h"
#include "server/common/request_log.h"

namespace jov_server {

namespace {

// The lists an instance decoded last; sessions of one rollout share a few.
constexpr std::size_t kCachedLists = 16;

}  // namespace

// `storage` is kept by reference and must outlive the store. At least one session per serial is
// allowed, even if 0 is passed. sodium_init returns 1 when it has run before, so only a negative
// result is a failure.
SessionStore::SessionStore(Storage& storage, std::filesystem::path catalogRoot, std::chrono::seconds idleLimit,
                           std::chrono::seconds lifetime, std::size_t maxPerSerial)
    : storage_(storage),
      catalogRoot_(std::move(catalogRoot)),
      idleLimit_(idleLimit),
      lifetime_(lifetime),
      maxPerSerial_(std::max<std::size_t>(maxPerSerial, 1)) {
  if (sodium_init() < 0) std::abort();  // no safe source of session ids
}

std::string SessionStore::RowKey(std::string_view id) {
  // The table holds a digest of each id, so a copy of the database opens
  // no session.
  return Sha256Hex(id);
}

// A null list is stored as an empty one. The key is computed from the encoded text, so logins with
// the same encoded list share one stored row and one cache entry.
std::optional<std::string> SessionStore::Create(std::string serial, std::string accountStamp,
                                                std::shared_ptr<const EntryList> list) {
  if (!list) list = std::make_shared<const EntryList>();
  const std::string encoded = EncodeStoredList(*list, catalogRoot_);
  std::string key = StoredListKey(encoded);
  // Saved at every login, even when this instance knows the list: saving
  // renews it, so that no instance's housekeeping drops it meanwhile.
  if (!storage_.SaveList(key, encoded)) return std::nullopt;
  Remember(key, list);
  return CreateWithList(std::move(serial), std::move(accountStamp), std::move(key));
}

// ListOf later recognises this key through ReleaseOfListKey and asks `releases_` for the entries
// instead of decoding the empty row.
std::optional<std::string> SessionStore::CreateForRelease(std::string serial, std::string accountStamp,
                                                          std::int64_t releaseId) {
  // The release's list is in the database already; the row under its key
  // stays empty and is there for the sessions that name it.
  const std::string key = ReleaseListKey(releaseId);
  if (!storage_.SaveList(key, "")) return std::nullopt;
  return CreateWithList(std::move(serial), std::move(accountStamp), key);
}

// The list must be saved under `listKey` before this is called, as both callers do. The plain id
// goes only to the caller, while the table gets RowKey's digest of it.
std::optional<std::string> SessionStore::CreateWithList(std::string serial, std::string accountStamp,
                                                        std::string listKey) {
  StoredSession row;
  row.listKey = std::move(listKey);
  std::uint8_t random[32];
  randombytes_buf(random, sizeof random);
  std::string id = HexOf(random, sizeof random);
  row.serial = std::move(serial);
  row.accountStamp = std::move(accountStamp);
  row.logFolder = std::string();
  row.created = row.lastUse = UnixSeconds();
  if (!storage_.CreateSession(RowKey(id), row, maxPerSerial_)) return std::nullopt;
  return id;
}

void SessionStore::Remember(const std::string& key, std::shared_ptr<const EntryList> list) {
  std::lock_guard lock(mutex_);
  // Room is made only for a key that is new to a full cache. The entry dropped is the first in key
  // order, not the oldest; a SessionView that still holds that list keeps it alive through its
  // shared_ptr.
  if (lists_.size() >= kCachedLists && lists_.count(key) == 0) lists_.erase(lists_.begin());
  lists_[key] = std::move(list);
}

// Looks in the cache, then among the releases, then in the database. The lock covers only the
// cache lookup: Remember takes the same mutex, which is not recursive, and a slow database should
// not hold up other requests. Two threads may therefore decode the same list, and the later result
// stays cached.
std::shared_ptr<const EntryList> SessionStore::ListOf(const std::string& key, bool* failed) {
  {
    std::lock_guard lock(mutex_);
    const auto found = lists_.find(key);
    if (found != lists_.end()) return found->second;
  }
  if (const std::optional<std::int64_t> release = ReleaseOfListKey(key); release && releases_ != nullptr) {
    return releases_->Of(*release, failed);
  }
  const std::optional<std::string> encoded = storage_.LoadList(key);
  if (!encoded) {
    // A session's list is kept as long as the session: not finding it is
    // the database failing.
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  std::optional<EntryList> entries = DecodeStoredList(*encoded, catalogRoot_);
  // Unlike a list that cannot be loaded, this does not set `failed`, as asking the database again
  // would not help.
  if (!entries) {
    LogMessage("the stored list " + key + " cannot be read");
    return nullptr;
  }
  auto list = std::make_shared<const EntryList>(std::move(*entries));
  Remember(key, list);
  return list;
}

// `*unavailable` is written only when no session is returned, so callers should set it to false
// beforehand.
std::optional<SessionView> SessionStore::Touch(std::string_view id, bool* unavailable) {
  if (id.empty()) return std::nullopt;
  bool failed = false;
  std::optional<StoredSession> row =
      storage_.TouchSession(RowKey(id), UnixSeconds(), idleLimit_.count(), lifetime_.count(), &failed);
  if (!row) {
    if (unavailable != nullptr) *unavailable = failed;
    return std::nullopt;
  }
  std::shared_ptr<const EntryList> list = ListOf(row->listKey, &failed);
  if (!list) {
    if (unavailable != nullptr) *unavailable = failed;
    return std::nullopt;
  }
  // `listKey` is the one field still read here, so it must not be moved from the row.
  return SessionView{std::move(row->serial), std::move(row->accountStamp), std::move(list), std::move(row->logFolder),
                     ReleaseOfListKey(row->listKey)};
}

bool SessionStore::SetLogFolder(std::string_view id, std::optional<std::string> folder) {
  return storage_.SetSessionLogFolder(RowKey(id), folder);
}

bool SessionStore::End(std::string_view id) { return storage_.EndSession(RowKey(id)); }

std::optional<std::uint64_t> SessionStore::Count() { return storage_.SessionCount(); }

// Passes the same two limits as Touch. A failure is only logged, and the rows are left for a later
// run.
void SessionStore::DropExpired() {
  if (!storage_.DropExpiredSessions(UnixSeconds(), idleLimit_.count(), lifetime_.count())) {
    LogMessage("cannot drop expired sessions: " + storage_.LastError());
  }
}


// In "a=1; JOVSESSION=ab" the second item is trimmed and gives "ab". The '=' must follow the name
// directly, so "JOVSESSION2=x" does not match, and the length check keeps that index in range. The
// first match wins, and an empty value looks the same as a missing cookie.
std::string CookieValue(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

// Touch answers an empty id with no session, so the result can be passed on unchecked.
std::string SessionStore::IdFromCookieHeader(std::string_view header) { return CookieValue(header, kSessionCookie); }

}  // namespace jov_server
