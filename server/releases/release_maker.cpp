#include "server/releases/release_maker.h"

#include "server/catalog/catalog.h"
#include "server/catalog/update_list_reply.h"
#include "server/common/clock.h"
#include "server/releases/release_reference.h"

namespace jov_server {

bool MakeRelease(Storage& storage, const ContentStore& store, const ManifestRules& rules, const NewRelease& wanted,
                 ReleaseRecord& made, std::string& error) {
  if (wanted.name.empty() || wanted.name.size() > 128 || wanted.name.find_first_of("\r\n\t") != std::string::npos) {
    error = "a release's name is 1 to 128 characters on one line";
    return false;
  }
  if (NameReadsAsNumber(wanted.name)) {
    error = "a release's name cannot be all digits: \"" + wanted.name +
            "\" would read as a release's number (add a letter, e.g. \"v2\" or \"spring-2\")";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(wanted.from, ec)) {
    error = wanted.from.string() + " is not a folder";
    return false;
  }
  Catalog catalog(wanted.from, rules);
  const CatalogScan scan = catalog.Scan();
  if (!scan.problems.empty()) {
    error = wanted.from.string() + " holds files that cannot be published:";
    for (const std::string& problem : scan.problems) error += "\n  " + problem;
    return false;
  }
  if (scan.entries.empty() || scan.entries.size() > kMaxListEntries) {
    error = wanted.from.string() + (scan.entries.empty() ? " holds no file" : " holds more files than one list carries");
    return false;
  }
  std::vector<ReleaseFile> files;
  files.reserve(scan.entries.size());
  std::uint64_t total = 0;
  for (const CatalogEntry& entry : scan.entries) {
    StoredContent stored;
    if (!store.Put(entry.file, stored, error)) return false;
    // The bytes stored are the release's: a file changed since the scan
    // is listed as it was copied, or refused when it grew past a list's
    // limit.
    if (stored.size > 0xFFFFFFFFu) {
      error = entry.file.string() + " grew past 4 GiB while it was copied";
      return false;
    }
    files.push_back({entry.publishedPath, stored.size,
                     std::string(reinterpret_cast<const char*>(stored.md5.data()), stored.md5.size()),
                     entry.useManifest, stored.key});
    total += stored.size;
  }
  // Every file durable before the release that lists them.
  if (!store.Sync(error)) return false;
  made = ReleaseRecord{0, wanted.name, wanted.notes, UnixSeconds(), files.size(), total};
  bool nameTaken = false;
  const std::optional<std::int64_t> id = storage.CreateRelease(made, files, &nameTaken);
  if (!id) {
    error = nameTaken ? "a release named " + wanted.name + " exists already" : storage.LastError();
    return false;
  }
  made.id = *id;
  return true;
}

}  // namespace jov_server
