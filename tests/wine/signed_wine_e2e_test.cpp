// Signed releases with the Windows tool under wine: jov-r-e2e-signed.exe,
// built trusting the root keys this build made for the tests, updates a
// real card from the real service set up as a maker sets one up
// (tests/server/signed_service.h). The tool runs with its batch switch; a
// probe beside it reads and dismisses the message boxes it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "server/signed_service.h"
#include "support/skip_in_ci.h"
#include "wine_desktop.h"

using namespace server_testing;
using wine_testing::WineDesktop;

namespace {

constexpr const char* kMainTitle = "JOV-R software update";
// Message boxes carry the executable's name without extension as title.
constexpr const char* kBoxTitle = "jov-r";

// The floor the tool keeps in the profile. Wine takes LOCALAPPDATA from the
// prefix's registry, not from the environment, so every run shares the
// prefix's; each service signs its freshness versions anew, and a floor
// left by an earlier run would refuse it. Gone before and after the run.
class PrefixProfileFloor {
 public:
  explicit PrefixProfileFloor(const fs::path& localAppData) : file_(ProfileFloorFile(localAppData)) { Remove(); }
  ~PrefixProfileFloor() { Remove(); }
  PrefixProfileFloor(const PrefixProfileFloor&) = delete;
  PrefixProfileFloor& operator=(const PrefixProfileFloor&) = delete;
  const fs::path& File() const { return file_; }

 private:
  void Remove() const {
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  fs::path file_;
};

struct BatchRun {
  testing_support::ProcessResult tool;
  std::string messages;  // each box's text, then a line "--"
};

// Runs the card's tool with its batch switch to its end, the probe reading
// and dismissing its message boxes meanwhile.
BatchRun RunBatch(const WineDesktop& desktop, const OldCard& old) {
  auto probe = desktop.Start(JOV_WINE_MESSAGE_PROBE, {kMainTitle, kBoxTitle, "150"}, fs::temp_directory_path(),
                             std::chrono::seconds(170));
  auto tool = desktop.Start(old.card.Root() / "jov-r.exe", {"/b"}, old.card.Root(), std::chrono::seconds(150),
                            {{"LC_ALL", "C.UTF-8"}});
  BatchRun run{tool.get(), {}};
  const testing_support::ProcessResult probed = probe.get();
  EXPECT_EQ(probed.exitStatus, 0) << probed.err;
  run.messages = probed.out;
  return run;
}

class SignedWineE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JOV_WINE_SIGNED_TOOL).empty() || std::string(JOV_WINE_MESSAGE_PROBE).empty()) {
      JOV_SKIP_OR_FAIL_IN_CI("no jov-r-e2e-signed.exe or jov-message-probe.exe given (scripts/test-windows builds them)");
    }
    ASSERT_TRUE(desktop_.Up());
    localAppData_ = desktop_.FolderOf("LOCALAPPDATA");
    ASSERT_FALSE(localAppData_.empty()) << "wine did not tell the profile's folder";
  }

  WineDesktop desktop_{180};
  fs::path localAppData_;
};

TEST_F(SignedWineE2eTest, TheMakersReleaseLandsAndTheFloorIsKept) {
  const PrefixProfileFloor profileFloor(localAppData_);
  SignedService service(kSpring);
  RunningServer server(service.Settings());
  OldCard old(JOV_WINE_SIGNED_TOOL, "jov-r.exe");

  const BatchRun update = RunBatch(desktop_, old);

  EXPECT_EQ(update.tool.exitStatus, 0) << update.tool.err;
  EXPECT_EQ(update.messages, "") << "a batch update that succeeds shows nothing";
  EXPECT_EQ(old.card.Read("engine.bin"), std::string(300000, 'e'));
  EXPECT_EQ(old.card.Read("twin.bin"), kMd5TwinA);
  // The floor on the card and in the profile: root 1, the freshness
  // version the service signed.
  const std::string floor = old.card.Read("trust.dat");
  EXPECT_EQ(floor.rfind("root 1\nfreshness ", 0), 0u) << floor;
  EXPECT_EQ(testing_support::ReadFileBytes(profileFloor.File()), floor);
}

TEST_F(SignedWineE2eTest, AListEntryEditedInTheDatabaseIsRefusedAndTheCardKept) {
  const PrefixProfileFloor profileFloor(localAppData_);
  SignedService service(kSpring);
  // Someone who took the database lists other software, the store to match.
  testing_support::WriteFileBytes(service.StoredFile("engine.bin"), "hello");
  service.Sql("UPDATE release_files SET size = 5, md5 = X'5d41402abc4b2a76b9719d911017c592' WHERE path = 'engine.bin'");
  RunningServer server(service.Settings());
  OldCard old(JOV_WINE_SIGNED_TOOL, "jov-r.exe");
  const std::map<std::string, std::string> before = CardFiles(old.card);

  const BatchRun update = RunBatch(desktop_, old);

  EXPECT_NE(update.tool.exitStatus, -1) << "the tool did not end once its boxes were dismissed";
  // The refusal, then the end of the update; in batch as in the dialog.
  EXPECT_EQ(update.messages,
            "The update was refused: the server's list holds engine.bin, which the signed release does not hold with "
            "that size and content; nothing on the card was changed\n--\nUpdate failed\n--\n");
  EXPECT_TRUE(CardFiles(old.card) == before) << "the card changed";
  EXPECT_FALSE(fs::exists(profileFloor.File()));
}

// The Windows tool rebuilds a file from a patch against the card's own
// copy (both mapped, as on Linux). The service's whole copy of the new
// file is spoilt and the file does not compress, so only the patch made
// from the card's file can bring the right bytes.
TEST_F(SignedWineE2eTest, APatchRebuildsTheCardsFileFromTheOneItHolds) {
  const PrefixProfileFloor profileFloor(localAppData_);
  std::mt19937 random(7);
  std::string springEngine(300000, '\0');
  for (char& c : springEngine) c = static_cast<char>(random());
  std::string summerEngine = springEngine;
  summerEngine.replace(150000, 6, "summer");
  SignedService service({{"engine.bin", springEngine}, {"config/settings.ini", "mode=full"}});
  service.ReleaseFrom("summer", {{"engine.bin", summerEngine}, {"config/settings.ini", "mode=full"}});
  service.SignRelease("summer", {"release-1", "release-2"});
  service.Command({"group", "follow", "default", "summer", "--database", service.Db()});
  testing_support::WriteFileBytes(service.StoredFile("engine.bin"), std::string(summerEngine.size(), 'x'));
  RunningServer server(service.Settings());
  OldCard old(JOV_WINE_SIGNED_TOOL, "jov-r.exe");
  old.card.Write("engine.bin", springEngine);

  const BatchRun update = RunBatch(desktop_, old);

  EXPECT_EQ(update.tool.exitStatus, 0) << update.tool.err;
  EXPECT_EQ(update.messages, "");
  EXPECT_TRUE(old.card.Read("engine.bin") == summerEngine) << "the engine is not summer's";
}

}  // namespace
