// The update lists of releases, as an instance serves them: read from the
// database the first time a release is asked for, then kept, since a
// release never changes. An update check costs no scan of any folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/sessions.h"
#include "server/releases/content_store.h"
#include "server/storage/storage.h"

namespace jov_server {

// The key a session keeps for a release's list.
std::string ReleaseListKey(std::int64_t releaseId);
// The release a key names; none for a key of another kind.
std::optional<std::int64_t> ReleaseOfListKey(std::string_view key);

class ReleaseLists {
 public:
  ReleaseLists(Storage& storage, const ContentStore& store) : storage_(storage), store_(store) {}

  // None with `*failed` set when the database could not be read; none
  // without it for a release that holds no file.
  std::shared_ptr<const EntryList> Of(std::int64_t releaseId, bool* failed = nullptr);

 private:
  Storage& storage_;
  const ContentStore& store_;
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<const EntryList>> lists_;
};

}  // namespace jov_server
