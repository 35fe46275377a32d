// The freshness document the instances keep, on a real database: what it
// names, when a new version is made (content changed, half its life gone,
// a new key) and when none is (no root, no key, a key the root does not
// name); instances making one at once make each version once.
#include "server/releases/freshness_keeper.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "../maker_keys.h"
#include "server/releases/release_document.h"
#include "support/temp_card.h"
#include "trust/role_documents.h"

namespace {

using namespace jov_server;
using server_testing::MakeRoot;
using server_testing::MakerKey;
using server_testing::PublicKeyOfHex;
using server_testing::RootRoles;

constexpr std::int64_t kNow = 1900000000;
constexpr std::int64_t kDays = 7;

class FreshnessKeeperTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    storage_ = OpenStorage((folder_.Root() / "state.db").string(), error);
    ASSERT_NE(storage_, nullptr) << error;
    secrets_ = ServiceSecrets::Fresh();
    const ReleaseFile file{"a", 1, std::string(16, 'a'), false, std::string(64, 'a')};
    for (const char* name : {"one", "two", "three"}) {
      ASSERT_TRUE(db().CreateRelease({0, name, "", kNow, 1, 1}, {file}, nullptr, [](std::int64_t number) {
        return StoredReleaseDocument{"release " + std::to_string(number) + "\n", kNow + 86400 * 365, {}};
      }));
    }
  }

  Storage& db() { return *storage_; }
  KeptFreshness Keep(std::int64_t now = kNow) { return KeepFreshness(db(), &secrets_, now, kDays); }
  void AddRoot(std::int64_t version, const trust::PublicKey& freshness) {
    const RootRoles roles{{&rootKey_}, 1, {&releaseKey_}, 1, freshness};
    ASSERT_EQ(db().AddRootDocument(version, trust::SerializeDocument(MakeRoot(version, roles, {&rootKey_})), 0), true);
  }
  void Sign(std::int64_t release) {
    const auto document = db().ReleaseDocument(release);
    ASSERT_TRUE(document && *document);
    const std::string body = (*document)->body;
    ASSERT_EQ(db().AddReleaseSignatures(release, {StoredSignatureOf(releaseKey_.Sign(body))}), 1u);
  }
  trust::FreshnessDocument Said(const KeptFreshness& kept) {
    std::vector<trust::SignedDocument> documents;
    trust::FreshnessDocument said;
    std::string error;
    EXPECT_TRUE(kept.newest.has_value());
    EXPECT_TRUE(trust::ParseDocuments(kept.newest->document, &documents, &error)) << error;
    EXPECT_TRUE(trust::ParseFreshness(documents.at(0).body, &said, &error)) << error;
    EXPECT_EQ(documents.at(0).signatures.at(0).keyId, secrets_.FreshnessKeyId());
    return said;
  }

  testing_support::TempCard folder_;
  std::unique_ptr<Storage> storage_;
  ServiceSecrets secrets_ = ServiceSecrets::Fresh();
  MakerKey rootKey_, releaseKey_;
};

TEST_F(FreshnessKeeperTest, NamesTheSignedReleasesInUseAndRenewsWhenTheyChangeOrAgeOrTheKeyDoes) {
  EXPECT_EQ(Keep().state, FreshnessState::kNoRoot);
  AddRoot(1, MakerKey().publicKey);
  EXPECT_EQ(Keep().state, FreshnessState::kKeyNotNamed) << "a root naming another key: nothing signed";
  EXPECT_FALSE(db().NewestFreshness()->has_value());
  AddRoot(2, PublicKeyOfHex(secrets_.FreshnessPublicKeyHex()));

  // In use: the default group's 1 and the pinned 3; 3 is not signed.
  ASSERT_TRUE(db().SetGroup({"default", 0, "", 1}));
  ASSERT_TRUE(db().SetGroup({"r2", 10, "model=R2", std::nullopt}));
  ASSERT_TRUE(db().PinDevice("JOV-1", 3));
  Sign(1);
  Sign(2);
  KeptFreshness kept = Keep();
  ASSERT_EQ(kept.state, FreshnessState::kCurrent) << kept.problem;
  EXPECT_TRUE(kept.made);
  trust::FreshnessDocument said = Said(kept);
  EXPECT_EQ(said.version, 1);
  EXPECT_EQ(said.expires, kNow + kDays * 86400);
  EXPECT_EQ(said.releases, (std::map<std::int64_t, std::string>{{1, trust::Sha256HexOf("release 1\n")}}));
  EXPECT_EQ(said.groups, (std::vector<std::pair<std::string, std::int64_t>>{{"default", 1}}));

  // Nothing changed, more than half its life left: the same one.
  kept = Keep(kNow + kDays * 86400 / 2);
  EXPECT_FALSE(kept.made);
  EXPECT_EQ(kept.newest->version, 1);
  // Less than half left: a new version.
  kept = Keep(kNow + kDays * 86400 / 2 + 1);
  EXPECT_TRUE(kept.made);
  EXPECT_EQ(kept.newest->version, 2);
  // What it names changes: a new version at once.
  Sign(3);
  kept = Keep(kNow + kDays * 86400 / 2 + 2);
  EXPECT_EQ(kept.newest->version, 3);
  EXPECT_EQ(Said(kept).releases.size(), 2u);
  ASSERT_TRUE(db().SetGroup({"r2", 10, "model=R2", 2}));
  kept = Keep(kNow + kDays * 86400 / 2 + 3);
  EXPECT_EQ(kept.newest->version, 4);
  EXPECT_EQ(Said(kept).releases.count(2), 1u);

  // A new key (the root naming it comes later): nothing until then, then
  // a new version signed with it.
  secrets_.Rotate(SecretKind::kFreshness, 0, 0);
  EXPECT_EQ(Keep(kNow + kDays * 86400 / 2 + 4).state, FreshnessState::kKeyNotNamed);
  AddRoot(3, PublicKeyOfHex(secrets_.FreshnessPublicKeyHex()));
  kept = Keep(kNow + kDays * 86400 / 2 + 5);
  EXPECT_EQ(kept.newest->version, 5);
  Said(kept);

  const std::string text = secrets_.Text();
  std::string error;
  const auto withoutKey =
      ServiceSecrets::Parse(text.substr(0, text.find("freshness-key")), error);
  ASSERT_TRUE(withoutKey.has_value()) << error;
  EXPECT_EQ(KeepFreshness(db(), &*withoutKey, kNow, kDays).state, FreshnessState::kNoKey);
}

// Instances keep it at once, round after round as the default group moves
// between two releases: each version is made once, by one of them, and
// both serve that one.
TEST_F(FreshnessKeeperTest, InstancesAtOnceMakeEachVersionOnce) {
  AddRoot(1, PublicKeyOfHex(secrets_.FreshnessPublicKeyHex()));
  Sign(1);
  Sign(2);
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Storage>> instances;
  for (int i = 0; i < kInstances; ++i) {
    std::string error;
    instances.push_back(OpenStorage((folder_.Root() / "state.db").string(), error));
    ASSERT_NE(instances.back(), nullptr) << error;
  }
  constexpr int kRounds = 30;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(db().SetGroup({"default", 0, "", round % 2 + 1}));
    std::vector<KeptFreshness> kept(kInstances);
    std::latch start(kInstances);
    std::vector<std::thread> racing;
    for (int i = 0; i < kInstances; ++i) {
      racing.emplace_back([&, i] {
        start.arrive_and_wait();
        kept[i] = KeepFreshness(*instances[i], &secrets_, kNow, kDays);
      });
    }
    for (std::thread& thread : racing) thread.join();
    int made = 0;
    for (const KeptFreshness& one : kept) {
      ASSERT_EQ(one.state, FreshnessState::kCurrent) << one.problem;
      EXPECT_EQ(one.newest->version, round);
      EXPECT_EQ(one.newest->document, kept[0].newest->document);
      made += one.made ? 1 : 0;
    }
    EXPECT_EQ(made, 1) << "round " << round;
  }
}

}  // namespace
