// A server folder whose devices get releases: its accounts, releases made
// as `release create` makes them, and the settings that serve them from
// the content store.
#pragma once

#include <gtest/gtest.h>

#include "server/releases/content_store.h"
#include "server/releases/release_forms.h"
#include "server/releases/release_maker.h"
#include "server_fixture.h"
#include "keyed_storage.h"

namespace server_testing {

namespace fs = std::filesystem;

class ReleasedFleet {
 public:
  explicit ReleasedFleet(std::vector<std::string> serials = {"JOV-R2-1", "JOV-R1-1", "JOV-PINNED"}) {
    std::string error;
    storage_ = jov_test::OpenKeyedStorage(folder_.AccountsFile(), error);
    EXPECT_NE(storage_, nullptr) << error;
    for (const std::string& serial : serials) {
      EXPECT_TRUE(jov_server::SetAccountPassword(*storage_, serial, ServedCatalog::Utf8(kPassword), error)) << error;
    }
  }

  // A release of `files` (path, content), made as `release create` does,
  // its document expiring `expiresDays` after.
  std::int64_t Release(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                       std::int64_t expiresDays = jov_server::kDefaultReleaseExpiryDays) {
    const fs::path from = folder_.Root() / ("from-" + name);
    for (const auto& [path, content] : files) {
      fs::create_directories((from / path).parent_path());
      testing_support::WriteFileBytes(from / path, content);
    }
    jov_server::ReleaseRecord made;
    std::string error;
    EXPECT_TRUE(jov_server::MakeRelease(*storage_, jov_server::ContentStore(Store()), {},
                                        {from, name, "", expiresDays}, made, error))
        << error;
    return made.id;
  }

  // The smaller forms of release `id`, as `release create` makes them.
  jov_server::FormReport MakeForms(std::int64_t id) {
    jov_server::FormReport report;
    std::string error;
    EXPECT_TRUE(jov_server::MakeReleaseForms(*storage_, jov_server::ContentStore(Store()), id, {}, report, error))
        << error;
    return report;
  }

  jov_server::Storage& Db() { return *storage_; }
  fs::path Store() const { return folder_.Root() / "store"; }

  jov_server::ServerSettings Settings() const {
    jov_server::ServerSettings settings = folder_.Settings();
    settings.store = Store();
    return settings;
  }

 private:
  ServerFolder folder_;
  std::unique_ptr<jov_server::Storage> storage_;
};

inline std::u16string Login(const std::string& serial) {
  return LoginParameters(std::u16string(serial.begin(), serial.end()));
}

}  // namespace server_testing
