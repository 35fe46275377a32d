/*
 * Drives Windows programs under wine by running wine, xdotool and import as child processes, each
 * pointed at the X display that the object holds. Start runs a program on a second thread, so the
 * caller can meanwhile look up its windows by title and send keys to the ids found. A window id
 * travels as plain text from the search to the key press. The registry restorer works through the
 * same wine calls and keeps a reference to the desktop, so the desktop must outlive it.
 */
#include "wine_desktop.h"

#include <thread>

namespace wine_testing {

using testing_support::ProcessOptions;
using testing_support::RunProcess;

namespace {

constexpr const char* kWine = "/usr/bin/wine";
constexpr const char* kXdotool = "/usr/bin/xdotool";

}  // namespace

WineDesktop::WineDesktop(int firstDisplay) : display_(firstDisplay) {}

std::future<ProcessResult> WineDesktop::Start(const std::filesystem::path& exe,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& folder, std::chrono::seconds timeout,
                                              const std::map<std::string, std::string>& environment) const {
  ProcessOptions options;
  options.workingDirectory = folder;
  options.timeout = timeout;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    options.environment[name] = std::nullopt;
  }
  options.environment["DISPLAY"] = display_.Name();
  // Applied last, so a test can put back a proxy variable cleared above or replace DISPLAY.
  for (const auto& [name, value] : environment) options.environment[name] = value;
  std::vector<std::string> all = {exe.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The lambda copies its arguments because the caller's references may be gone while the program
  // still runs. With launch::async the program starts at once, and wait_for can report ready; a
  // deferred future would start only at get(). Destroying the returned future blocks until the run
  // is over.
  return std::async(std::launch::async, [all, options] { return RunProcess(kWine, all, options); });
}

std::string WineDesktop::WindowId(const std::string& title) const { return SearchWindow(title, true); }

std::string WineDesktop::VisibleWindowId(const std::string& title) const { return SearchWindow(title, false); }

std::string WineDesktop::SearchWindow(const std::string& title, bool wait) const {
  ProcessOptions options;
  options.environment = {{"DISPLAY", display_.Name()}};
  options.timeout = std::chrono::seconds(wait ? 90 : 30);
  std::vector<std::string> arguments = {"search", "--onlyvisible", "--name", title};
  // Gives "search --sync --onlyvisible --name TITLE"; --sync makes xdotool block until a window
  // matches, up to the timeout set above.
  if (wait) arguments.insert(arguments.begin() + 1, "--sync");
  const auto found = RunProcess(kXdotool, arguments, options);
  // xdotool prints one id per line and the first is taken. Without a newline, find gives npos and
  // substr keeps the whole text, so empty output becomes "".
  return found.out.substr(0, found.out.find('\n'));
}

bool WineDesktop::PressUntil(const std::string& window, const std::string& key,
                             const std::function<bool()>& happened) const {
  // A slow effect gets the key pressed again, so `key` must do no harm when it arrives twice.
  for (int press = 0; press < 5; ++press) {
    Press(window, key);
    for (int look = 0; look < 50; ++look) {
      if (happened()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // One more look, since the last one was followed by a 100 ms sleep.
  return happened();
}

void WineDesktop::Press(const std::string& window, const std::string& key) const {
  ProcessOptions options;
  options.environment = {{"DISPLAY", display_.Name()}};
  options.timeout = std::chrono::seconds(30);
  // The key goes to the focused X window: a key sent to a window that wine
  // has not focused (after a message box closed) does not reach the dialog.
  // Wine activates the window a moment after X has focused it; a key that
  // comes earlier is lost.
  RunProcess(kXdotool, {"windowfocus", "--sync", window}, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  RunProcess(kXdotool, {"key", key}, options);
}

bool WineDesktop::Screenshot(const std::filesystem::path& png) const {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return RunProcess("/usr/bin/import", {"-display", display_.Name(), "-window", "root", png.string()}, options)
             .exitStatus == 0;
}

bool WineDesktop::Reg(const std::vector<std::string>& arguments) const {
  ProcessOptions options;
  options.environment = {{"DISPLAY", display_.Name()}};
  options.timeout = std::chrono::seconds(60);
  std::vector<std::string> all = {"reg"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProcess(kWine, all, options).exitStatus == 0;
}

std::filesystem::path WineDesktop::FolderOf(const std::string& variable) const {
  ProcessOptions options;
  options.environment = {{"DISPLAY", display_.Name()}};
  options.timeout = std::chrono::seconds(60);
  const auto firstLine = [](const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); };
  const auto windowsPath = RunProcess(kWine, {"cmd", "/c", "echo", "%" + variable + "%"}, options);
  const std::string folder = firstLine(windowsPath.out);
  // cmd echoes an unset variable as it was typed, "%NAME%", so a leading percent sign means that
  // there is no value.
  if (windowsPath.exitStatus != 0 || folder.empty() || folder.front() == '%') return {};
  const auto linuxPath = RunProcess(kWine, {"winepath", "-u", folder}, options);
  const std::string path = firstLine(linuxPath.out);
  if (linuxPath.exitStatus != 0 || path.empty() || path.front() != '/') return {};
  return path;
}

RegistryKeyRestorer::RegistryKeyRestorer(const WineDesktop& desktop, std::string key,
                                         std::filesystem::path backupFile)
    : desktop_(desktop), key_(std::move(key)), backup_(std::move(backupFile)) {
  // A backup left by an earlier run must not be mistaken for this key's values.
  std::filesystem::remove(backup_);
  existed_ = desktop_.Reg({"export", key_, backup_.string(), "/y"});
}

RegistryKeyRestorer::~RegistryKeyRestorer() {
  // Deleted first because an import only merges: values added since the export would otherwise
  // stay.
  desktop_.Reg({"delete", key_, "/f"});
  if (existed_) desktop_.Reg({"import", backup_.string()});
  std::filesystem::remove(backup_);
}

}  // namespace wine_testing
