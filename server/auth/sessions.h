// Sessions tie the requests after an update check to its login and to the
// list it was sent: the session id travels in an HttpOnly cookie; a
// session ends with the end request, after an idle time, after an absolute
// lifetime, and when its account is removed or its password changes.
// Sessions live in the service's database (under a digest of their id),
// so any instance serves any session; each instance keeps the few lists
// it decoded last.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog.h"
#include "server/storage/storage.h"

namespace jov_server {

class ReleaseLists;

inline constexpr const char* kSessionCookie = "JOVSESSION";

using EntryList = std::vector<CatalogEntry>;

struct SessionView {
  std::string serial;
  // The account's password hash at login: a session whose account no
  // longer has it is over.
  std::string accountStamp;
  std::shared_ptr<const EntryList> list;
  // The folder value last announced, "" for the device's log folder itself;
  // none after a refused announcement, so that the files that follow are
  // refused too instead of landing in the wrong folder.
  std::optional<std::string> logFolder = std::string();
  // The release the list is, when it is one.
  std::optional<std::int64_t> release;
};

// The value of the cookie `name` in a Cookie header; "" when it has none.
std::string CookieValue(std::string_view header, std::string_view name);

class SessionStore {
 public:
  SessionStore(Storage& storage, std::filesystem::path catalogRoot, std::chrono::seconds idleLimit,
               std::chrono::seconds lifetime, std::size_t maxPerSerial = 16);

  // A new session with a random id of 256 bits, returned as 64 hex digits;
  // none when the database cannot take it. A serial that has its most
  // sessions already loses its oldest one, so that one account cannot
  // push other devices out.
  std::optional<std::string> Create(std::string serial, std::string accountStamp,
                                    std::shared_ptr<const EntryList> list);
  // The same for a release's list, which the session names by the
  // release instead of storing it.
  std::optional<std::string> CreateForRelease(std::string serial, std::string accountStamp, std::int64_t releaseId);

  // Where the lists of releases come from; outlives the store.
  void UseReleases(ReleaseLists& releases) { releases_ = &releases; }

  // The live session with this id, its idle time restarted; none when the
  // id is unknown, the session has been idle too long or is too old, or
  // the database cannot be asked (then `*unavailable` is set).
  std::optional<SessionView> Touch(std::string_view id, bool* unavailable = nullptr);

  bool SetLogFolder(std::string_view id, std::optional<std::string> folder);
  bool End(std::string_view id);
  std::optional<std::uint64_t> Count();
  // Deletes what has expired (the housekeeping of every instance).
  void DropExpired();

  // The session id in a Cookie header, or empty.
  static std::string IdFromCookieHeader(std::string_view header);

 private:
  static std::string RowKey(std::string_view id);
  std::shared_ptr<const EntryList> ListOf(const std::string& key, bool* failed = nullptr);
  void Remember(const std::string& key, std::shared_ptr<const EntryList> list);
  std::optional<std::string> CreateWithList(std::string serial, std::string accountStamp, std::string listKey);

  Storage& storage_;
  ReleaseLists* releases_ = nullptr;
  std::filesystem::path catalogRoot_;
  std::chrono::seconds idleLimit_;
  std::chrono::seconds lifetime_;
  std::size_t maxPerSerial_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const EntryList>> lists_;
};

}  // namespace jov_server
