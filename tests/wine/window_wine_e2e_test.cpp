// The Windows tool in its real dialog under wine on an X server (Xvfb),
// driven by key presses as a user would, against the test server. The
// wine prefix comes from WINEPREFIX (scripts/test-windows makes it).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/list_bytes.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "support/virtual_display.h"

using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TestServer;
using testing_support::VirtualDisplay;

namespace {

struct Language {
  const char* locale;
  const char* mainTitle;  // xdotool's --name pattern
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.locale; }

class WindowWineE2eTest : public ::testing::TestWithParam<Language> {};

TEST_P(WindowWineE2eTest, StartUpdateByKeyboardWritesTheCard) {
  VirtualDisplay display{140};
  ASSERT_FALSE(display.Name().empty());
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  const std::vector<testing_support::ListFile> files = {{"DiagSoft\\engine.bin", std::string(5000, 'e')},
                                                        {"DiagSoft\\config\\settings.ini", "mode=full\r\n"}};
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply(files)));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    const int index = std::stoi(request.body.substr(2));
    response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
  });
  card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  const auto tool = card.Root() / "jov-r.exe";
  std::filesystem::copy_file(JOV_WINE_TOOL, tool);

  ProcessOptions options;
  options.workingDirectory = card.Root();
  options.environment = {{"DISPLAY", display.Name()}, {"LC_ALL", std::string(GetParam().locale)},
                         {"LANG", std::string(GetParam().locale)}};
  options.timeout = std::chrono::seconds(180);
  auto run = std::async(std::launch::async, [&] { return RunProcess("/usr/bin/wine", {"jov-r.exe"}, options); });

  ProcessOptions xdotool;
  xdotool.environment = {{"DISPLAY", display.Name()}};
  xdotool.timeout = std::chrono::seconds(90);
  const auto windowId = [&](const std::string& title) {
    auto found = RunProcess("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", title}, xdotool);
    return found.out.substr(0, found.out.find('\n'));
  };
  // The key goes to the focused X window: a key sent to a window that wine
  // has not focused (after a message box closed) does not reach the dialog.
  // Wine activates the window a moment after X has focused it; a key that
  // comes earlier is lost.
  const auto press = [&](const std::string& window, const std::string& key) {
    RunProcess("/usr/bin/xdotool", {"windowfocus", "--sync", window}, xdotool);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    RunProcess("/usr/bin/xdotool", {"key", key}, xdotool);
  };

  const std::string main = windowId(GetParam().mainTitle);
  ASSERT_FALSE(main.empty()) << "no main window titled " << GetParam().mainTitle;
  press(main, "Return");  // the focus is on "Start update"

  // Message boxes carry the executable's name without extension as title.
  const std::string box = windowId("^jov-r$");
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), files[0].content);
  EXPECT_EQ(card.Read("DiagSoft/config/settings.ini"), files[1].content);
  press(box, "Return");
  // With the box gone, Escape closes the window and ends the process. The
  // window is activated again after the box; a press lost to that is
  // repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    press(main, "Escape");
    if (run.wait_for(std::chrono::seconds(3)) == std::future_status::ready) break;
  }

  const auto result = run.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(server.RequestsTo("/script/get.php").size(), 3u);
  EXPECT_EQ(card.Read("ver.dat"), testing_support::Manifest(files));
  // The login was stored again, its password protected by DPAPI now.
  const std::string stored = card.Read("pass.ini");
  EXPECT_NE(stored.find("serial=123456789"), std::string::npos);
  EXPECT_NE(stored.find("pass_protected="), std::string::npos);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowWineE2eTest,
                         ::testing::Values(Language{"C.UTF-8", "^JOV-R software update$"},
                                           Language{"ja_JP.UTF-8", "^JOV-R  ｱｯﾌﾟﾃﾞｰﾄ$"}),
                         [](const auto& info) { return std::string(info.index == 0 ? "English" : "Japanese"); });

}  // namespace
