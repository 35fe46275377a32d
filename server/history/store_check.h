// Whether the database and the folders beside it agree, as check-store
// reports after a restore of each from its own backup: log index rows
// whose log is missing or of another size, logs with no index row, and
// contents the releases list that the content store lacks, or holds with
// another size, or holds unlisted. Read-only. Memory stays bounded
// whatever the stores' size: the database is read a page at a time in
// key order, a device's folder or a folder of the content store at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "server/storage/storage.h"

namespace jov_server {

struct StoreDisagreement {
  enum class Kind {
    kMissing,    // indexed or listed, and not there as a regular file
    kOtherSize,  // there, with another size than the database says
    kUnindexed,  // a log file no index row names
    kUnlisted,   // a file of the content store no kept release lists
  };
  Kind kind = Kind::kMissing;
  bool inStore = false;    // the content store's; else the log store's
  std::string path;        // below --logs ("SERIAL/folder/name") or below --store ("ab/abcd...")
  std::uint64_t expectedSize = 0;  // as the database says (kMissing, kOtherSize)
  std::uint64_t foundSize = 0;     // on disk (kOtherSize, kUnindexed, kUnlisted)
  std::int64_t release = 0;        // a release that lists the content (the store's kMissing, kOtherSize)
};

struct StoreCheckCounts {
  std::uint64_t indexedLogs = 0;
  std::uint64_t logFiles = 0;
  std::uint64_t listedContents = 0;
  std::uint64_t contentFiles = 0;
  std::uint64_t disagreements = 0;
};

using DisagreementSink = std::function<void(const StoreDisagreement&)>;

// Each disagreement goes to `report` as it is found. False with `error`
// set when the database or a folder could not be read (what was found
// until then was reported).
bool CheckLogStore(Storage& storage, const std::filesystem::path& logs, const DisagreementSink& report,
                   StoreCheckCounts& counts, std::string& error);
bool CheckContentStore(Storage& storage, const std::filesystem::path& store, const DisagreementSink& report,
                       StoreCheckCounts& counts, std::string& error);

const char* NameOf(StoreDisagreement::Kind kind);

}  // namespace jov_server
