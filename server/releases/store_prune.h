// Removing from the content store what no release lists: files a create
// left behind when it was killed, and temporaries of copies cut short.
// Runs alone on the store (store_lock.h), so no create under way can
// have found a file it removes.
#pragma once

#include <cstdint>
#include <string>

#include "server/releases/content_store.h"
#include "server/storage/storage.h"

namespace jov_server {

struct PrunedStore {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// False with `error` set; what was removed until then stays removed.
bool PruneStore(Storage& storage, const ContentStore& store, PrunedStore& pruned, std::string& error);

}  // namespace jov_server
