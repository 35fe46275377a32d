// The real tool in its window on an X server (Xvfb), driven by key presses
// as a user would, against the test server.
#include <gtest/gtest.h>

#include <cstdlib>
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

// The tool runs as a child process on a second thread while this thread finds its windows and
// sends keys, so the steps below must follow the order in which the windows appear.
TEST(WindowE2eTest, StartUpdateByKeyboardAndDismissTheResult) {
  VirtualDisplay display{91};
  ASSERT_FALSE(display.Name().empty());
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  const std::vector<testing_support::ListFile> files = {{"DiagSoft\\engine.bin", std::string(5000, 'e')}};
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply(files)));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    // The number after the two characters "f=" picks the file: "f=0" gives index 0, the only entry
    // in the list. A negative index gets an empty body.
    const int index = std::stoi(request.body.substr(2));
    // A file's bytes come after the prefix "BF". at() throws for an index past the list instead of
    // reading beyond it.
    response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
  });
  card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  const auto tool = card.Root() / "jov-r";
  // The copy's name matters: the message box is later found by the title "jov-r".
  std::filesystem::copy_file(JOV_E2E_BINARY, tool);

  ProcessOptions options;
  options.workingDirectory = card.Root();
  // The xcb platform puts the window on the X display that xdotool also uses, and the data folder
  // under the card keeps user data out of the real home.
  options.environment = {{"DISPLAY", display.Name()}, {"WAYLAND_DISPLAY", std::nullopt},
                         {"QT_QPA_PLATFORM", std::string("xcb")}, {"LC_ALL", std::string("C")},
                         {"XDG_DATA_HOME", (card.Root() / ".userdata").string()}};
  // RunProcess hands back its result when the tool has ended, so it needs its own thread. The
  // lambda holds references to tool and options, which are declared earlier and so outlive the
  // future.
  auto run = std::async(std::launch::async, [&] { return RunProcess(tool, {}, options); });

  ProcessOptions xdotool;
  xdotool.environment = {{"DISPLAY", display.Name()}};
  xdotool.timeout = std::chrono::seconds(30);
  // The title is a regular expression, hence the anchors at the call sites. --sync waits for a
  // match, and the first line of output is the window id. Without a newline find gives npos and
  // the whole output is taken, so no output becomes an empty id, which the callers assert against.
  const auto windowId = [&](const std::string& title) {
    auto found = RunProcess("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", title}, xdotool);
    return found.out.substr(0, found.out.find('\n'));
  };
  // The key goes to whichever window has the focus, so the focus is moved first and --sync waits
  // until it has arrived.
  const auto press = [&](const std::string& window, const std::string& key) {
    RunProcess("/usr/bin/xdotool", {"windowfocus", "--sync", window}, xdotool);
    RunProcess("/usr/bin/xdotool", {"key", key}, xdotool);
  };

  const std::string main = windowId("^JOV-R software update$");
  ASSERT_FALSE(main.empty());
  press(main, "Return");  // the focus is on "Start update"

  // Message boxes carry the tool's file name as their title.
  const std::string box = windowId("^jov-r$");
  ASSERT_FALSE(box.empty());
  // Read only after the box has come up, when the update is over. The backslash in the listed name
  // has become a folder separator on disk.
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), files[0].content);
  press(box, "Return");
  // Closing the main window ends the process; until then run.get() below would block.
  press(main, "Escape");

  const auto result = run.get();
  EXPECT_EQ(result.exitStatus, 0);
  // One request fetches the single file, the other is the closing one with a negative index.
  EXPECT_EQ(server.RequestsTo("/script/get.php").size(), 2u);
  EXPECT_EQ(card.Read("ver.dat"), testing_support::Manifest(files));
}

TEST(WindowE2eTest, DownloadTheManualSaveItAndOpenIt) {
  VirtualDisplay display{91};
  ASSERT_FALSE(display.Name().empty());
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  const std::string pdf = "%PDF-1.4\n" + std::string(20000, 'm');
  // The manual takes two requests: this reply only names the address from which the PDF is then
  // fetched.
  server.On("/script/manual.php", TestServer::Reply("PDF AT: " + server.Base() + "/files/manual.pdf"));
  server.On("/files/manual.pdf", TestServer::Reply(pdf, 200, "application/pdf"));
  card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  const auto tool = card.Root() / "jov-r";
  std::filesystem::copy_file(JOV_E2E_BINARY, tool);

  // The desktop's opener, replaced by one that notes its arguments.
  const auto bin = card.Root() / "bin";
  const auto openedNote = card.Root() / "opened.txt";
  card.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + openedNote.string() + ".part' && mv '" +
                                 openedNote.string() + ".part' '" + openedNote.string() + "'\n");
  // The script must be executable to be run as a command.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);

  ProcessOptions options;
  options.workingDirectory = card.Root();
  // The card's bin folder comes first in PATH, so its xdg-open is found before the system's, while
  // other commands stay reachable.
  options.environment = {{"DISPLAY", display.Name()}, {"WAYLAND_DISPLAY", std::nullopt},
                         {"QT_QPA_PLATFORM", std::string("xcb")}, {"LC_ALL", std::string("C")},
                         {"XDG_DATA_HOME", (card.Root() / ".userdata").string()},
                         {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  auto run = std::async(std::launch::async, [&] { return RunProcess(tool, {}, options); });

  ProcessOptions xdotool;
  xdotool.environment = {{"DISPLAY", display.Name()}};
  xdotool.timeout = std::chrono::seconds(30);
  const auto windowId = [&](const std::string& title) {
    auto found = RunProcess("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", title}, xdotool);
    return found.out.substr(0, found.out.find('\n'));
  };
  const auto keys = [&](const std::string& window, const std::vector<std::string>& pressed) {
    RunProcess("/usr/bin/xdotool", {"windowfocus", "--sync", window}, xdotool);
    // All keys go in one xdotool call, 50 ms apart, so the focus can move on between one Tab and
    // the next.
    std::vector<std::string> arguments = {"key", "--delay", "50"};
    arguments.insert(arguments.end(), pressed.begin(), pressed.end());
    RunProcess("/usr/bin/xdotool", arguments, xdotool);
  };

  const std::string main = windowId("^JOV-R software update$");
  ASSERT_FALSE(main.empty());
  // From "Start update" past the status, the login and the check box to
  // "Download user manual".
  keys(main, {"Tab", "Tab", "Tab", "Tab", "Tab", "space"});

  // A name typed without extension, in a folder with a space in its name.
  std::filesystem::create_directories(card.Root() / "my manuals");
  const auto saved = card.Root() / "my manuals" / "handbook";
  const std::string dialog = windowId("^Save");
  ASSERT_FALSE(dialog.empty());
  // Selects the proposed name, so that the path typed next replaces it instead of being added to
  // it.
  keys(dialog, {"ctrl+a"});
  RunProcess("/usr/bin/xdotool", {"type", "--delay", "20", saved.string()}, xdotool);
  keys(dialog, {"Return"});

  // The opener is a separate process, so its note may come late: up to 400 waits of 25 ms, 10
  // seconds in all. The script renames a finished .part file, so a note that exists is complete.
  for (int wait = 0; wait < 400 && !std::filesystem::exists(openedNote); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(std::filesystem::exists(openedNote));
  // The leading 1 is the argument count: the space in the folder's name did not split the path in
  // two.
  EXPECT_EQ(testing_support::ReadFileBytes(openedNote), "1\n" + saved.string() + "\n");
  EXPECT_EQ(testing_support::ReadFileBytes(saved), pdf);
  keys(main, {"Escape"});

  const auto result = run.get();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(server.RequestsTo("/files/manual.pdf").size(), 1u);
}

}  // namespace
