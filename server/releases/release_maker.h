// Making a release: the folder's files as the catalog would publish them
// (the same names, order, checks and manifest rules), copied into the
// content store with their digests computed once, and the list stored in
// the database under the release's new number.
#pragma once

#include <filesystem>
#include <string>

#include "server/catalog/manifest_rules.h"
#include "server/releases/content_store.h"
#include "server/storage/storage.h"

namespace jov_server {

struct NewRelease {
  std::filesystem::path from;
  std::string name;
  std::string notes;
};

// False with `error` set (nothing is stored in the database then; files
// already copied stay in the store, where a later release finds them).
bool MakeRelease(Storage& storage, const ContentStore& store, const ManifestRules& rules, const NewRelease& wanted,
                 ReleaseRecord& made, std::string& error);

}  // namespace jov_server
