// The real tool without a display: the console host, end to end against
// the test server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TestServer;

namespace {

struct ConsoleRun {
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  std::filesystem::path tool = card.Root() / "jov-r";

  ConsoleRun() { std::filesystem::copy_file(JOV_E2E_BINARY, tool); }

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
  EXPECT_EQ(run.server.Requests()[0].body, "serial=123456789&pwd=secret&notify=1&batch=1&clientversion=303");

  result = run.Run({"b"}, "ja_JP.UTF-8");
  EXPECT_EQ(result.out, "サーバーに接続しています... \n");
  EXPECT_EQ(result.err, "warning: 本体とカードが一致しません。\n");
}

}  // namespace
