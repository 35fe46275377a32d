// Making a release: the folder's files as the catalog would publish them
// (the same names, order, checks and manifest rules), copied into the
// content store with their digests computed once, and the list stored in
// the database under the release's new number, with the release's
// document for the maker to sign.
#pragma once

#include <filesystem>
#include <string>

#include "server/catalog/manifest_rules.h"
#include "server/releases/content_store.h"
#include "server/releases/release_document.h"
#include "server/storage/storage.h"

namespace jov_server {

struct NewRelease {
  std::filesystem::path from;
  std::string name;
  std::string notes;
  // The release's signed document expires this many days after it is made.
  std::int64_t expiresDays = kDefaultReleaseExpiryDays;
};

// False with `error` set: nothing is stored in the database then, and the
// files this create added to the store are taken out again (never one
// that was there before it, nor one another create has listed since).
bool MakeRelease(Storage& storage, const ContentStore& store, const ManifestRules& rules, const NewRelease& wanted,
                 ReleaseRecord& made, std::string& error);

}  // namespace jov_server
