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
#include <vector>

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
  // The update list reply of the release, encoded once: a release of
  // 30,000 files is 8 MiB, which a login should not build again.
  std::shared_ptr<const std::string> ReplyOf(std::int64_t releaseId, bool* failed = nullptr);

 private:
  struct Kept {
    std::shared_ptr<const EntryList> list;
    std::shared_ptr<const std::string> reply;
  };

  Storage& storage_;
  const ContentStore& store_;
  std::mutex mutex_;
  std::map<std::int64_t, Kept> lists_;
};

}  // namespace jov_server
