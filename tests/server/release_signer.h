// The maker's keys put straight into a service's database, for the tests
// of what the service shows of its signed releases: a root naming two
// release keys (both must sign) and a freshness key no instance holds, so
// no instance makes freshness documents of its own while a test looks.
#pragma once

#include <gtest/gtest.h>

#include "maker_keys.h"
#include "server/releases/release_document.h"
#include "server/storage/storage.h"

namespace server_testing {

struct ReleaseSigner {
  void AddRoot(jov_server::Storage& db, std::int64_t version, std::int64_t expires) {
    const RootRoles roles{{&root}, 1, {&releaseA, &releaseB}, 2, MakerKey().publicKey};
    ASSERT_EQ(db.AddRootDocument(version, trust::SerializeDocument(MakeRoot(version, roles, {&root}, expires)), 0),
              true);
  }
  void Sign(jov_server::Storage& db, std::int64_t release, const MakerKey& key) {
    const auto document = db.ReleaseDocument(release);
    ASSERT_TRUE(document && *document);
    ASSERT_EQ(db.AddReleaseSignatures(release, {jov_server::StoredSignatureOf(key.Sign((*document)->body))}), 1u);
  }

  MakerKey root, releaseA, releaseB;
};

}  // namespace server_testing
