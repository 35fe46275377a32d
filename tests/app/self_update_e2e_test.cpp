// The tool replacing itself end to end: a build of version 303 is told of a
// signed build of version 304, fetches it, checks it, starts it, and the
// new process takes the regular name and runs the update. Both builds
// trust the key made for the tests; jov-sign signs the new one.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/list_bytes.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::ProcessOptions;
using testing_support::ReadFileBytes;
using testing_support::RecordedRequest;
using testing_support::RunProcess;
using testing_support::TestServer;

namespace {

// The common start of the update check bodies; the tests append the batch field, where there is
// one, and the client version.
const std::string kLogin = "serial=123456789&pwd=secret&notify=1";

// The server answers an update check by the version it reports: 303 is told of the new client,
// another version gets the file list. One setup thus serves both the old tool, which has to
// replace itself, and the new one, which goes straight to the update.
class SelfUpdateE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    oldTool = ReadFileBytes(JOV_E2E_BINARY);
    // Must come before the replies are registered, since the download reply below is built from
    // newTool.
    newTool = SignedNewTool();
    card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");

    server.On("/script/update.php", [this](const RecordedRequest& request, httplib::Response& response) {
      // Hands out a session cookie so that a test can check whether the client download sends it
      // along.
      response.set_header("Set-Cookie", "session=check42; Path=/");
      if (request.body.find("clientversion=303") != std::string::npos) {
        response.set_content("Client Update: " + server.Base() + "/files/client/jov-r", "text/plain");
      } else {
        response.set_content(testing_support::ListReply(files), "application/octet-stream");
      }
    });
    server.On("/files/client/jov-r", TestServer::Reply(newTool));
    server.On("/script/get.php", [this](const RecordedRequest& request, httplib::Response& response) {
      // The number follows two leading characters. A negative one marks the end of the update and
      // gets an empty reply.
      const int index = std::stoi(request.body.substr(2));
      response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
    });
  }

  // The 304 build with the trailer jov-sign appends.
  std::string SignedNewTool() {
    // Signing happens in a folder of its own, so the file can carry the name jov-r without
    // touching the one on the card. The folder is removed afterwards and leaves no additional
    // files for the tests.
    const auto path = card.Root() / ".signing" / "jov-r";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(JOV_E2E_NEW_BINARY, path);
    const auto signing = RunProcess(JOV_SIGN_TOOL, {"sign", JOV_TEST_SECRET_KEY, path.string()}, {});
    // An ASSERT would not compile here, because it returns without a value and this method returns
    // a string.
    EXPECT_EQ(signing.exitStatus, 0) << signing.err;
    // jov-sign changes the file in place, so the bytes are read after it has run.
    std::string bytes = ReadFileBytes(path);
    std::filesystem::remove_all(path.parent_path());
    return bytes;
  }

  void Place(const std::string& name, const std::string& bytes) {
    card.Write(name, bytes);
    // A newly written file need not be executable. The option add sets the owner's bit and leaves
    // the other permissions as they are.
    std::filesystem::permissions(card.Root() / name, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }

  testing_support::ProcessResult Run(const std::string& name, const std::string& argument) {
    ProcessOptions options;
    options.workingDirectory = card.Root();
    options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                           {"LC_ALL", std::string("C")}, {"XDG_DATA_HOME", (card.Root() / ".userdata").string()}};
    // The old tool starts the new one as a process of its own. Without the wait, the checks could
    // run before that process has finished its update, and its exit status would be missing.
    options.waitForDescendants = true;
    return RunProcess(card.Root() / name, {argument}, options);
  }

  // Update checks the server saw, by the client version they reported.
  std::vector<std::string> CheckBodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server.RequestsTo("/script/update.php")) bodies.push_back(request.body);
    return bodies;
  }

  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  std::string oldTool;
  std::string newTool;
  const std::vector<testing_support::ListFile> files = {{"DiagSoft\\engine.bin", "engine v2"}};
};

TEST_F(SelfUpdateE2eTest, SignedNewerToolReplacesTheOldOneAndUpdates) {
  Place("jov-r", oldTool);
  const auto result = Run("jov-r", "/b");

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Exactly one further process ran, the new tool, and it succeeded.
  EXPECT_EQ(result.descendantExitStatuses, std::vector<int>{0}) << result.err;
  // Both processes write to the same captured output: the first two lines come from the old tool,
  // the others from the new one. "engine v2" is 9 bytes long.
  EXPECT_EQ(result.out,
            "Connecting to server.. \n"
            "Downloading client udate... \n"
            "Connecting to server.. \n"
            "Downloading file: DiagSoft\\engine.bin - 9 bytes OK\n");
  // Batch mode is not passed on: the new process reports its success.
  EXPECT_EQ(result.err, "information: Update complete\n");

  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binaries.
  EXPECT_TRUE(card.Read("jov-r") == newTool);
  EXPECT_FALSE(card.Exists("new_jov-r"));
  EXPECT_FALSE(card.Exists("old_jov-r"));
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), "engine v2");

  EXPECT_EQ(CheckBodies(), (std::vector<std::string>{kLogin + "&batch=1&clientversion=303",
                                                     kLogin + "&clientversion=304"}));
  const auto downloads = server.RequestsTo("/files/client/jov-r");
  // Stops the test before the index below could reach into an empty list.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].method, "GET");
  // The update check had set a cookie, but the download of the client goes out without it.
  EXPECT_EQ(downloads[0].cookie, "");
  EXPECT_EQ(server.RequestsTo("/script/get.php").size(), 2u);  // the file, then the end
}

TEST_F(SelfUpdateE2eTest, OldFileLeftBehindKeepsEveryNameAndTheNewToolRunsOn) {
  Place("jov-r", oldTool);
  // With this name already taken, the exchange does not take place: the old tool stays jov-r, the
  // new one stays new_jov-r, and the file left behind keeps its content. The update itself still
  // completes.
  card.Write("old_jov-r", "left from an earlier exchange");
  const auto result = Run("jov-r", "/b");

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.descendantExitStatuses, std::vector<int>{0}) << result.err;
  EXPECT_TRUE(card.Read("jov-r") == oldTool);
  EXPECT_TRUE(card.Read("new_jov-r") == newTool);
  EXPECT_EQ(card.Read("old_jov-r"), "left from an earlier exchange");
  // The new tool ran its update under the name it was started with.
  EXPECT_EQ(CheckBodies().size(), 2u);
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), "engine v2");
}

TEST_F(SelfUpdateE2eTest, FinishSwitchUnderTheRegularNameChangesNoFile) {
  Place("jov-r", newTool);
  // This content must survive: started as jov-r, the tool has no name to take over, even though
  // the switch asks it to finish an exchange.
  card.Write("new_jov-r", "another new client");
  const auto result = Run("jov-r", "/e");

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Version 304 is not offered a new client, so no second process is started.
  EXPECT_TRUE(result.descendantExitStatuses.empty());
  EXPECT_TRUE(card.Read("jov-r") == newTool);
  EXPECT_EQ(card.Read("new_jov-r"), "another new client");
  EXPECT_FALSE(card.Exists("old_jov-r"));
  // One check is enough, and it has no batch field because the switch e does not turn on batch
  // mode.
  EXPECT_EQ(CheckBodies(), std::vector<std::string>{kLogin + "&clientversion=304"});
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), "engine v2");
}

}  // namespace
