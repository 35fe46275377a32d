// The Windows tool in its real dialog under wine on an X server (Xvfb),
// driven by key presses as a user would, against the test server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/list_bytes.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "wine_desktop.h"

using testing_support::TestServer;
using wine_testing::WineDesktop;

namespace {

struct Language {
  const char* locale;
  const char* mainTitle;  // xdotool's --name pattern
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.locale; }

class WindowWineE2eTest : public ::testing::TestWithParam<Language> {};

TEST_P(WindowWineE2eTest, StartUpdateByKeyboardWritesTheCard) {
  const WineDesktop desktop{140};
  ASSERT_TRUE(desktop.Up());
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

  auto run = desktop.Start(tool, {}, card.Root(), std::chrono::seconds(180),
                           {{"LC_ALL", GetParam().locale}, {"LANG", GetParam().locale}});
  const std::string main = desktop.WindowId(GetParam().mainTitle);
  ASSERT_FALSE(main.empty()) << "no main window titled " << GetParam().mainTitle;
  // The focus is on "Start update": the update asks for the list.
  ASSERT_TRUE(desktop.PressUntil(main, "Return", [&] { return !server.RequestsTo("/script/update.php").empty(); }))
      << "the update never began";

  // Message boxes carry the executable's name without extension as title.
  const std::string box = desktop.WindowId("^jov-r$");
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), files[0].content);
  EXPECT_EQ(card.Read("DiagSoft/config/settings.ini"), files[1].content);
  EXPECT_TRUE(desktop.PressUntil(box, "Return", [&] { return desktop.VisibleWindowId("^jov-r$") != box; }))
      << "the message box stayed";
  // With the box gone, Escape closes the window and ends the process.
  EXPECT_TRUE(desktop.PressUntil(main, "Escape", [&] {
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the window stayed";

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
