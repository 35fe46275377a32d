// The real tool in its window on an X server (Xvfb), driven by key presses
// as a user would, against the test server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/list_bytes.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TestServer;

extern char** environ;

namespace {

// A private X server for one test.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int number = 91; number < 130; ++number) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
        continue;
      }
      name_ = ":" + std::to_string(number);
      std::vector<std::string> args = {"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return;
      for (int wait = 0; wait < 200; ++wait) {
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return;
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

TEST(WindowE2eTest, StartUpdateByKeyboardAndDismissTheResult) {
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty());
  testing_support::TempCard card;
  TestServer server{JOV_TEST_SERVER_PORT};
  const std::vector<testing_support::ListFile> files = {{"DiagSoft\\engine.bin", std::string(5000, 'e')}};
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply(files)));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    const int index = std::stoi(request.body.substr(2));
    response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
  });
  card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  const auto tool = card.Root() / "jov-r";
  std::filesystem::copy_file(JOV_E2E_BINARY, tool);

  ProcessOptions options;
  options.workingDirectory = card.Root();
  options.environment = {{"DISPLAY", display.Name()}, {"WAYLAND_DISPLAY", std::nullopt},
                         {"QT_QPA_PLATFORM", std::string("xcb")}, {"LC_ALL", std::string("C")},
                         {"XDG_DATA_HOME", (card.Root() / ".userdata").string()}};
  auto run = std::async(std::launch::async, [&] { return RunProcess(tool, {}, options); });

  ProcessOptions xdotool;
  xdotool.environment = {{"DISPLAY", display.Name()}};
  xdotool.timeout = std::chrono::seconds(30);
  const auto windowId = [&](const std::string& title) {
    auto found = RunProcess("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", title}, xdotool);
    return found.out.substr(0, found.out.find('\n'));
  };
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
  EXPECT_EQ(card.Read("DiagSoft/engine.bin"), files[0].content);
  press(box, "Return");
  press(main, "Escape");

  const auto result = run.get();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(server.RequestsTo("/script/get.php").size(), 2u);
  EXPECT_EQ(card.Read("ver.dat"), testing_support::Manifest(files));
}

}  // namespace
