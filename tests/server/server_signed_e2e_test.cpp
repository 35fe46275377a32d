// Signed releases end to end: the tool built with the maker's root keys,
// the real server set up as a maker does (keys made offline with jov-sign,
// the root and the release signed, the freshness key in the service's
// secrets file), real cards. Each attack below is made on a real run, and
// the card is checked afterwards: nothing the maker did not sign lands on
// it, and a refusal before the downloads leaves it exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "signed_service.h"
#include "support/server_clock_testing.h"

using namespace server_testing;

namespace {

TEST(ServerSignedE2eTest, TheMakersReleaseLandsAndTheFloorIsKept) {
  SignedService service(kSpring);
  RunningServer server(service.Settings());
  OldCard old(JOV_E2E_SIGNED_BINARY);
  const testing_support::ProcessResult update = old.Run();
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(old.card.Read("engine.bin"), std::string(300000, 'e'));
  EXPECT_EQ(old.card.Read("twin.bin"), kMd5TwinA);
  EXPECT_FALSE(old.card.Exists("logs/day1/a.log"));
  // The floor on the card and in the profile: root 1, the freshness
  // version the service signed.
  const std::string floor = old.card.Read("trust.dat");
  EXPECT_EQ(floor.rfind("root 1\nfreshness ", 0), 0u) << floor;
  EXPECT_EQ(testing_support::ReadFileBytes(ProfileFloorFile(old.profile)), floor);

  const testing_support::ProcessResult again = old.Run("/e");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.err, "information: Your software is up to date. No update is required at this time\n");
}

TEST(ServerSignedE2eTest, AttacksOnTheServiceAreRefusedAndTheCardKept) {
  const struct {
    const char* what;
    std::function<void(SignedService&)> attack;
    const char* message;  // the refusal the tool shows
    bool cardUntouched;   // refused before anything was written (else files
                          // before the attacked one may have landed)
  } cases[] = {
      {"a file in the content store replaced by other software",
       [](SignedService& s) {
         testing_support::WriteFileBytes(s.StoredFile("engine.bin"), std::string(300000, 'X'));
         // Its smaller forms too: else the tool gets the file from them.
         const std::filesystem::path store = s.StoredFile("engine.bin").parent_path().parent_path();
         std::filesystem::remove_all(store / "zstd");
         std::filesystem::remove_all(store / "patch");
       },
       "The downloaded file does not match the update list: engine.bin", false},
      {"a file replaced by one of the same size and MD5",
       [](SignedService& s) { testing_support::WriteFileBytes(s.StoredFile("twin.bin"), kMd5TwinB); },
       "The file twin.bin that arrived differs from the signed release. The file on the card was kept", false},
      {"a list entry edited in the database, the store to match",
       [](SignedService& s) {
         testing_support::WriteFileBytes(s.StoredFile("engine.bin"), "hello");
         s.Sql("UPDATE release_files SET size = 5, md5 = X'5d41402abc4b2a76b9719d911017c592' WHERE path = 'engine.bin'");
       },
       "the server's list holds engine.bin, which the signed release does not hold", true},
      {"an entry no signed release holds",
       [](SignedService& s) {
         s.Sql("INSERT INTO release_files SELECT release_id, 99, 'evil.exe', size, md5, use_manifest, content "
               "FROM release_files WHERE path = 'engine.bin'");
       },
       "the server's list holds evil.exe, which the signed release does not hold", true},
      {"a file of another release served for this one",
       [](SignedService& s) {
         s.ReleaseFrom("autumn", {{"engine.bin", std::string(300000, 'a')}});
         s.Sql("UPDATE release_files SET content = (SELECT content FROM release_files WHERE release_id = 2) "
               "WHERE release_id = 1 AND path = 'engine.bin'");
       },
       "The downloaded file does not match the update list: engine.bin", false},
      // The service itself sends no file of another size than listed.
      {"a stored file longer than signed",
       [](SignedService& s) { testing_support::WriteFileBytes(s.StoredFile("engine.bin"), std::string(300001, 'e')); },
       "Download cannot be completed", false},
      {"a release signed by one of the two release keys",
       [](SignedService& s) {
         s.ReleaseFrom("autumn", {{"engine.bin", std::string(300000, 'a')}});
         s.SignRelease("autumn", {"release-1"});
         s.Command({"group", "follow", "default", "autumn", "--database", s.Db()});
       },
       "no release for this device that the maker has signed yet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignedService service(kSpring);
    c.attack(service);
    RunningServer server(service.Settings());
    OldCard old(JOV_E2E_SIGNED_BINARY);
    const std::map<std::string, std::string> before = CardFiles(old.card);
    const testing_support::ProcessResult update = old.Run();
    EXPECT_EQ(update.exitStatus, 1);
    EXPECT_NE(update.err.find(c.message), std::string::npos) << update.err;
    // No byte the maker did not sign is on the card: each file is as it
    // was or as signed, and nothing else came.
    const std::map<std::string, std::string> after = CardFiles(old.card);
    const std::map<std::string, std::string> signedFiles(kSpring.begin(), kSpring.end());
    for (const auto& [path, content] : after) {
      const auto was = before.find(path);
      const auto signedFile = signedFiles.find(path);
      EXPECT_TRUE((was != before.end() && was->second == content) ||
                  (signedFile != signedFiles.end() && signedFile->second == content))
          << path << " holds what the maker did not sign";
    }
    EXPECT_FALSE(old.card.Exists("trust.dat"));
    if (c.cardUntouched) {
      EXPECT_TRUE(after == before) << "the card changed";
    }
  }
}

TEST(ServerSignedE2eTest, TheFloorOfTheCardAndOfThePcBothHold) {
  SignedService service(kSpring);
  RunningServer server(service.Settings());
  const struct {
    const char* what;
    bool onCard;
  } cases[] = {{"a card that saw a newer freshness on another PC", true},
               {"an older card on a PC that saw a newer freshness", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OldCard old(JOV_E2E_SIGNED_BINARY);
    const std::string higher = "root 1\nfreshness 1000\n";
    if (c.onCard) {
      old.card.Write("trust.dat", higher);
    } else {
      fs::create_directories(old.profile / "jov-r");
      testing_support::WriteFileBytes(ProfileFloorFile(old.profile), higher);
    }
    const std::map<std::string, std::string> before = CardFiles(old.card);
    const testing_support::ProcessResult update = old.Run();
    EXPECT_EQ(update.exitStatus, 1);
    EXPECT_NE(update.err.find("is older than one this card or PC accepted before (version 1000)"), std::string::npos)
        << update.err;
    EXPECT_EQ(CardFiles(old.card), before);
  }
}

TEST(ServerSignedE2eTest, AServerWithoutSignaturesIsRefusedAndTheUnsignedToolUnchanged) {
  ServerFolder folder;
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(folder.AccountsFile(), kCardSerial, kCardPassword, error)) << error;
  folder.WriteCatalogFile("engine.bin", "new engine");
  jov_server::ServerSettings settings = folder.Settings();
  settings.port = JOV_TEST_SERVER_PORT;
  RunningServer server(settings);

  OldCard signing(JOV_E2E_SIGNED_BINARY);
  const std::map<std::string, std::string> before = CardFiles(signing.card);
  const testing_support::ProcessResult refused = signing.Run();
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("The update server does not offer signed releases"), std::string::npos) << refused.err;
  EXPECT_EQ(CardFiles(signing.card), before);

  OldCard unsignedTool(JOV_E2E_BINARY);
  const testing_support::ProcessResult update = unsignedTool.Run();
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(unsignedTool.card.Read("engine.bin"), "new engine");
  EXPECT_FALSE(unsignedTool.card.Exists("trust.dat"));
}

// The maker rotates the root: version 2, signed by two keys of version 1
// (and, being the same three keys, of itself). A tool built with version 1's
// keys follows the chain and keeps version 2 as its floor.
TEST(ServerSignedE2eTest, ARootRotationIsFollowed) {
  SignedService service(kSpring);
  service.Root(2, {kRootSecretKeys[1], kRootSecretKeys[2]});
  RunningServer server(service.Settings());
  OldCard old(JOV_E2E_SIGNED_BINARY);
  const testing_support::ProcessResult update = old.Run();
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(old.card.Read("trust.dat").rfind("root 2\n", 0), 0u) << old.card.Read("trust.dat");
}

// A service whose freshness documents ran out (signed 8 days ago for 7):
// the tool will not be frozen on what it was once told.
TEST(ServerSignedE2eTest, AnExpiredFreshnessDocumentIsRefused) {
  SignedService service(kSpring);
  server_clock_testing::MovedClock clock;
  clock.Advance(-std::chrono::hours(8 * 24));
  RunningServer server(service.Settings());
  OldCard old(JOV_E2E_SIGNED_BINARY);
  const std::map<std::string, std::string> before = CardFiles(old.card);
  const testing_support::ProcessResult update = old.Run();
  EXPECT_EQ(update.exitStatus, 1);
  EXPECT_NE(update.err.find("The update was refused: the freshness document expired on"), std::string::npos)
      << update.err;
  EXPECT_TRUE(CardFiles(old.card) == before);
}

}  // namespace
