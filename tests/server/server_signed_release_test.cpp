// /script/signed.php on the real server: a device's session gets the
// maker's roots, the current freshness document and its release's
// document, which the tool's own check accepts with the maker's root keys;
// nothing unsigned is served, and instances that share a database sign
// each freshness version once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "maker_keys.h"
#include "protocol/list_record.h"
#include "released_fleet.h"
#include "server/common/clock.h"
#include "server/releases/release_document.h"

using namespace server_testing;

namespace {

// The test's audit keys (as the fleet's storage writes with them) and,
// unless `withFreshness` is false, a freshness key, in a file of its own.
std::shared_ptr<const jov_server::ServiceSecrets> WriteSecrets(const fs::path& file, bool withFreshness) {
  std::string text = jov_test::TestSecrets()->Text();
  std::string kept;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind("freshness-key ", 0) != 0) kept += line + "\n";
  }
  std::string error;
  std::optional<jov_server::ServiceSecrets> secrets = jov_server::ServiceSecrets::Parse(kept, error);
  EXPECT_TRUE(secrets.has_value()) << error;
  if (withFreshness) secrets->Rotate(jov_server::SecretKind::kFreshness, 0, 0);
  EXPECT_TRUE(secrets->Save(file, false, error)) << error;
  return std::make_shared<const jov_server::ServiceSecrets>(std::move(*secrets));
}

class SignedFleet {
 public:
  SignedFleet(bool withFreshness = true) {
    secrets_ = WriteSecrets(fleet.Settings().logs.parent_path() / "secrets", withFreshness);
    roles = {{&rootA, &rootB}, 2, {&releaseA, &releaseB}, 2,
             withFreshness ? PublicKeyOfHex(secrets_->FreshnessPublicKeyHex()) : MakerKey().publicKey};
  }

  jov_server::ServerSettings Settings() const {
    jov_server::ServerSettings settings = fleet.Settings();
    settings.secrets = settings.logs.parent_path() / "secrets";
    return settings;
  }
  void AddRoot() {
    ASSERT_EQ(fleet.Db().AddRootDocument(1, trust::SerializeDocument(MakeRoot(1, roles, {&rootA, &rootB})), 0), true);
  }
  void SignRelease(std::int64_t release, const MakerKey& key) {
    const auto document = fleet.Db().ReleaseDocument(release);
    ASSERT_TRUE(document && *document);
    ASSERT_EQ(fleet.Db().AddReleaseSignatures(release, {jov_server::StoredSignatureOf(key.Sign((*document)->body))}),
              1u);
  }
  trust::TrustAnchor Anchor() const { return AnchorOf({&rootA, &rootB}, 2); }

  ReleasedFleet fleet{{"JOV-R2-1"}};
  MakerKey rootA, rootB, releaseA, releaseB;
  RootRoles roles;

 private:
  std::shared_ptr<const jov_server::ServiceSecrets> secrets_;
};

// The request as a tool sends it: a POST with the session's cookie (the
// tool's transfer posts only when there is a form to send).
Reply SignedDocuments(CHttpTransfer& device, const std::string& base) {
  return Post(device, base + kPathSignedRelease, u"release=signed");
}

trust::CheckedRelease Checked(const std::string& bundle, const trust::TrustAnchor& anchor,
                              const trust::RollbackFloor& floor = {}) {
  return trust::CheckSignedRelease(bundle, anchor, floor, jov_server::UnixSeconds());
}

TEST(ServerSignedReleaseTest, OnlyASignedReleaseIsServedAndTheToolsCheckAcceptsIt) {
  SignedFleet signing;
  jov_server::Storage& db = signing.fleet.Db();
  const std::int64_t spring = signing.fleet.Release("spring", {{"a.txt", "one"}, {"sub/b.bin", "bee"}});
  ASSERT_TRUE(db.SetGroup({"default", 0, "", spring}));
  RunningServer server(signing.Settings());
  const std::string base = server.Base();

  CHttpTransfer device;
  EXPECT_EQ(SignedDocuments(device, base).status, 404) << "no session";
  ASSERT_EQ(Post(device, base + kPathUpdateCheck, Login("JOV-R2-1")).status, 200);
  EXPECT_EQ(SignedDocuments(device, base).status, 404) << "no root: releases are not signed here";

  signing.AddRoot();
  Reply reply = SignedDocuments(device, base);
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("0 of 2 release signatures"), std::string::npos) << reply.body;
  signing.SignRelease(spring, signing.releaseA);
  reply = SignedDocuments(device, base);
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("1 of 2"), std::string::npos) << reply.body;

  signing.SignRelease(spring, signing.releaseB);
  reply = SignedDocuments(device, base);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const trust::CheckedRelease checked = Checked(reply.body, signing.Anchor());
  ASSERT_EQ(checked.refusal, trust::Refusal::kNone) << checked.detail;
  EXPECT_EQ(checked.release.number, spring);
  EXPECT_EQ(checked.release.name, "spring");
  ASSERT_EQ(checked.release.files.size(), 2u);
  EXPECT_EQ(checked.release.files[1].path, "sub\\b.bin");
  EXPECT_EQ(checked.release.files[1].size, 3u);
  EXPECT_EQ(checked.accepted.freshness, 1);
  // Signed by keys the tool was not built with: refused.
  const MakerKey other;
  EXPECT_EQ(Checked(reply.body, AnchorOf({&signing.rootA, &other}, 2)).refusal, trust::Refusal::kSignatures);
}

// Two instances on one database; the default group moves to a new signed
// release. Each device is served at once, both with the one freshness
// version that names it, which the tool takes over the version before.
TEST(ServerSignedReleaseTest, TwoInstancesSignEachFreshnessVersionOnceAsGroupsMove) {
  SignedFleet signing;
  jov_server::Storage& db = signing.fleet.Db();
  const std::int64_t spring = signing.fleet.Release("spring", {{"a.txt", "one"}});
  const std::int64_t summer = signing.fleet.Release("summer", {{"a.txt", "two"}, {"c.txt", "three"}});
  signing.AddRoot();
  for (const std::int64_t release : {spring, summer}) {
    signing.SignRelease(release, signing.releaseA);
    signing.SignRelease(release, signing.releaseB);
  }
  ASSERT_TRUE(db.SetGroup({"default", 0, "", spring}));
  RunningServer first(signing.Settings());
  RunningServer second(signing.Settings());

  CHttpTransfer before;
  ASSERT_EQ(Post(before, first.Base() + kPathUpdateCheck, Login("JOV-R2-1")).status, 200);
  const Reply springReply = SignedDocuments(before, first.Base());
  ASSERT_EQ(springReply.status, 200) << springReply.body;
  const trust::CheckedRelease onSpring = Checked(springReply.body, signing.Anchor());
  ASSERT_EQ(onSpring.refusal, trust::Refusal::kNone) << onSpring.detail;
  EXPECT_EQ(onSpring.release.number, spring);

  ASSERT_TRUE(db.SetGroup({"default", 0, "", summer}));
  CHttpTransfer devices[2];
  RunningServer* instances[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post(devices[i], instances[i]->Base() + kPathUpdateCheck, Login("JOV-R2-1")).status, 200);
  }
  // Both ask at once: each finds the newest freshness without summer.
  Reply replies[2];
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    replies[1] = SignedDocuments(devices[1], second.Base());
  });
  start.arrive_and_wait();
  replies[0] = SignedDocuments(devices[0], first.Base());
  other.join();
  for (const Reply& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    const trust::CheckedRelease onSummer = Checked(reply.body, signing.Anchor(), onSpring.accepted);
    ASSERT_EQ(onSummer.refusal, trust::Refusal::kNone) << onSummer.detail;
    EXPECT_EQ(onSummer.release.number, summer);
    EXPECT_EQ(onSummer.accepted.freshness, onSpring.accepted.freshness + 1);
  }
  EXPECT_EQ(replies[0].body, replies[1].body) << "one freshness document for the version, whichever instance made it";
  EXPECT_EQ((*db.NewestFreshness())->version, onSpring.accepted.freshness + 1);
  // The earlier device's session is still spring's, which is no longer
  // current: served, and refused by the tool as not current.
  const Reply stale = SignedDocuments(before, second.Base());
  ASSERT_EQ(stale.status, 200);
  EXPECT_EQ(Checked(stale.body, signing.Anchor()).refusal, trust::Refusal::kNotCurrent);
}

// A service whose releases are signed but whose secrets file holds no
// freshness key cannot say what is current: 503, try later. A catalog's
// session is no release's: 404.
TEST(ServerSignedReleaseTest, NoFreshnessKeyIsUnavailableAndACatalogIsNotFound) {
  SignedFleet signing(false);
  const std::int64_t spring = signing.fleet.Release("spring", {{"a.txt", "one"}});
  ASSERT_TRUE(signing.fleet.Db().SetGroup({"default", 0, "", spring}));
  signing.AddRoot();
  signing.SignRelease(spring, signing.releaseA);
  signing.SignRelease(spring, signing.releaseB);
  {
    RunningServer server(signing.Settings());
    httplib::Client client("127.0.0.1", server.Server().Port());
    const auto login =
        client.Post(kPathUpdateCheck, Utf16ToUtf8(Login("JOV-R2-1")), "application/x-www-form-urlencoded");
    ASSERT_TRUE(login && login->status == 200);
    const std::string cookie = login->get_header_value("Set-Cookie");
    const auto reply = client.Post(kPathSignedRelease, {{"Cookie", cookie.substr(0, cookie.find(';'))}}, "",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_FALSE(reply->get_header_value("Retry-After").empty());
  }

  ServedCatalog catalog({{"a.txt", "one"}}, [&](jov_server::ServerSettings& settings) {
    settings.secrets = signing.Settings().secrets;
    std::string error;
    auto storage = jov_server::OpenStorage(settings.database, error);
    ASSERT_NE(storage, nullptr) << error;
    ASSERT_EQ(storage->AddRootDocument(1, trust::SerializeDocument(MakeRoot(1, signing.roles, {&signing.rootA, &signing.rootB})), 0),
              true);
  });
  CHttpTransfer device;
  ASSERT_EQ(Post(device, catalog.server->Base() + kPathUpdateCheck, LoginParameters()).status, 200);
  const Reply reply = SignedDocuments(device, catalog.server->Base());
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("no release"), std::string::npos) << reply.body;
}

}  // namespace
