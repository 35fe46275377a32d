// The signed releases at a glance, read again and again by one reader as
// the pages and /metrics do: signatures imported and a new root show at
// the next reading (a release's count is kept between readings), and why
// this instance cannot sign freshness is told.
#include "server/releases/signing_status.h"

#include <gtest/gtest.h>

#include "../release_signer.h"
#include "support/temp_card.h"

namespace {

using namespace jov_server;
using server_testing::MakeRoot;
using server_testing::MakerKey;
using server_testing::PublicKeyOfHex;
using server_testing::RootRoles;

constexpr std::int64_t kNow = 1900000000;

TEST(SigningStatusTest, EachReadingCountsTheSignaturesUnderTheNewestRoot) {
  testing_support::TempCard folder;
  std::string error;
  const std::unique_ptr<Storage> storage = OpenStorage((folder.Root() / "state.db").string(), error);
  ASSERT_NE(storage, nullptr) << error;
  Storage& db = *storage;
  const ReleaseFile file{"a", 1, std::string(16, 'a'), false, std::string(64, 'a')};
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(db.CreateRelease({0, name, "", kNow, 1, 1}, {file}, nullptr, [](std::int64_t number) {
      return StoredReleaseDocument{"release " + std::to_string(number) + "\n", kNow + number, {}};
    }));
  }
  ASSERT_TRUE(db.CreateRelease({0, "before signing", "", kNow, 1, 1}, {file}));
  ASSERT_TRUE(db.SetGroup({"default", 0, "", 1}));
  ASSERT_TRUE(db.PinDevice("JOV-1", 3));
  ServiceSecrets secrets = ServiceSecrets::Fresh();
  SigningStatusReader reader;
  const auto read = [&] {
    std::optional<SigningStatus> status = reader.Read(db, &secrets, error);
    EXPECT_TRUE(status.has_value()) << error;
    return status.value_or(SigningStatus{});
  };

  SigningStatus status = read();
  EXPECT_FALSE(status.root.has_value());
  EXPECT_EQ(status.inUse, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(status.Of(2).expires, kNow + 2) << "a document's expiry is known without a root";
  EXPECT_FALSE(status.Of(3).documented);

  server_testing::ReleaseSigner signer;
  signer.AddRoot(db, 1, kNow + 100);
  signer.Sign(db, 1, signer.releaseA);
  status = read();
  ASSERT_TRUE(status.root.has_value());
  EXPECT_EQ(status.root->releaseThreshold, 2u);
  EXPECT_EQ(status.Of(1).signatures, 1u);
  EXPECT_NE(status.freshnessProblem.find("does not name the freshness key " + secrets.FreshnessKeyId()),
            std::string::npos)
      << status.freshnessProblem;

  signer.Sign(db, 1, signer.releaseB);
  EXPECT_EQ(read().Of(1).signatures, 2u) << "a signature imported since the last reading";

  // The next root names other release keys: what the old ones signed no
  // longer counts. It names this instance's freshness key.
  const MakerKey newRelease;
  const RootRoles roles{{&signer.root}, 1, {&newRelease}, 1, PublicKeyOfHex(secrets.FreshnessPublicKeyHex())};
  ASSERT_EQ(db.AddRootDocument(2, trust::SerializeDocument(MakeRoot(2, roles, {&signer.root})), 0), true);
  status = read();
  EXPECT_EQ(status.root->version, 2);
  EXPECT_EQ(status.root->releaseThreshold, 1u);
  EXPECT_EQ(status.Of(1).signatures, 0u);
  EXPECT_EQ(status.freshnessProblem, "");
  EXPECT_FALSE(status.freshness.has_value());
  ASSERT_EQ(db.AddFreshness({1, "freshness 1\n", kNow + 50, kNow}, 10), true);
  EXPECT_EQ(read().freshness->version, 1);
}

}  // namespace
