// The real tool without a display: the console host, end to end against
// the test server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/list_bytes.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TestServer;

namespace {

// Members initialise in declaration order, so card must stay ahead of tool, whose path is built
// from the card's root. The constructor body then puts the binary at that path. copy_file throws
// when it fails, so a test cannot go on without the tool.
struct ConsoleRun {
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  std::filesystem::path tool = card.Root() / "jov-r";

  ConsoleRun() { std::filesystem::copy_file(JOV_E2E_BINARY, tool); }

  // Runs the tool inside the card's folder. LC_ALL overrides the other locale variables, so
  // `language` alone picks the language of the messages. XDG_DATA_HOME points into the temporary
  // card, which keeps user data out of the home folder of whoever runs the tests.
  testing_support::ProcessResult Run(const std::vector<std::string>& arguments, const char* language = "C") {
    ProcessOptions options;
    options.workingDirectory = card.Root();
    options.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                           {"LC_ALL", std::string(language)}, {"XDG_DATA_HOME", (card.Root() / ".userdata").string()}};
    return RunProcess(tool, arguments, options);
  }
};

TEST(ConsoleE2eTest, WithoutASwitchItSaysWhatCanRun) {
  ConsoleRun run;
  const auto result = run.Run({});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("only the switches b and e"), std::string::npos);
  EXPECT_TRUE(run.server.Requests().empty());
}

// No pass.ini is written here, so the job ends with the warning before it sends a request.
TEST(ConsoleE2eTest, BatchRunWithoutLogin) {
  ConsoleRun run;
  const auto result = run.Run({"/b"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "warning: Need User ID and Password\n");
  EXPECT_TRUE(run.server.Requests().empty());
}

TEST(ConsoleE2eTest, RefusedLoginInBothLanguages) {
  ConsoleRun run;
  run.card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  run.server.On("/script/update.php", TestServer::Reply("I-"));

  auto result = run.Run({"-b"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "Connecting to server.. \n");
  EXPECT_EQ(result.err, "warning: Incorrect serial number or password\n");
  ASSERT_EQ(run.server.Requests().size(), 1u);
  // The stored file holds just the serial and the password; notify=1 is sent without being stored
  // there, and batch=1 comes from the switch b.
  EXPECT_EQ(run.server.Requests()[0].body, "serial=123456789&pwd=secret&notify=1&batch=1&clientversion=303");

  result = run.Run({"b"}, "ja_JP.UTF-8");
  EXPECT_EQ(result.out, "サーバーに接続しています... \n");
  EXPECT_EQ(result.err, "warning: 本体とカードが一致しません。\n");
}

TEST(ConsoleE2eTest, BatchUpdateWritesTheCardAndFollowsTheStatusLog) {
  ConsoleRun run;
  run.card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  run.card.Write("logs/day1/a.log", "log a");
  const std::vector<testing_support::ListFile> files = {{"doc\\readme.txt", "hello"}, {"app.bin", "abc"}};
  run.server.On("/script/update.php", TestServer::Reply(testing_support::ListReply(files)));
  run.server.On("/script/logsetdir.php", TestServer::Reply(""));
  run.server.On("/script/logupload.php", TestServer::Reply("OK"));
  // The index starts at the third character of the request body. A negative index gets an empty
  // reply; otherwise "BF" goes in front of the content, so index 1 is answered with "BFabc".
  run.server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    const int index = std::stoi(request.body.substr(2));
    response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
  });

  auto result = run.Run({"/b"});
  EXPECT_EQ(result.exitStatus, 0);
  // The sizes count the content without the two bytes of "BF": "hello" is 5 and "abc" is 3.
  EXPECT_EQ(result.out,
            "Connecting to server.. \n"
            "Downloading file: doc\\readme.txt - 5 bytes OK\n"
            "Downloading file: app.bin - 3 bytes OK\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run.card.Read("doc/readme.txt"), "hello");
  EXPECT_EQ(run.card.Read("ver.dat"), testing_support::Manifest(files));
  EXPECT_FALSE(run.card.Exists("logs"));
  // The folder below logs gives the name: logs/day1/a.log is announced as day1.
  EXPECT_EQ(run.server.RequestsTo("/script/logsetdir.php").at(0).body, "dir=day1");

  // The next run finds the card up to date; not in batch mode it says so
  // and ends all the same, since nobody can press a button.
  run.server.ClearRequests();
  result = run.Run({"/e"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "Connecting to server.. \n");
  EXPECT_EQ(result.err, "information: Your software is up to date. No update is required at this time\n");
  // No file is fetched this time, so the single request left is the one that ends the update.
  ASSERT_EQ(run.server.RequestsTo("/script/get.php").size(), 1u);
  // The stored login was rewritten in the protected form.
  EXPECT_EQ(run.server.Requests().at(0).body, "serial=123456789&pwd=secret&notify=1&clientversion=303");
  // The request above still carried the right password, so the tool can read back its rewritten
  // file although the plain line is gone.
  EXPECT_EQ(run.card.Read("pass.ini").find("pass=secret"), std::string::npos);
}

}  // namespace
