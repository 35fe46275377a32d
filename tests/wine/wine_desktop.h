// What the tests of the Windows tool under wine share: a private X server
// on which wine shows the windows, the programs run there, key presses,
// screenshots and values of the wine prefix's registry. The prefix comes
// from WINEPREFIX (scripts/test-windows makes it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_display.h"

namespace wine_testing {

using testing_support::ProcessResult;

class WineDesktop {
 public:
  // The X server's display number is the first free one from `firstDisplay`.
  explicit WineDesktop(int firstDisplay);

  bool Up() const { return !display_.Name().empty(); }

  // Runs the Windows program `exe` under wine in `folder`, to its end or
  // `timeout`. The caller's proxy variables are not passed on: the Windows
  // tool is to find its proxy where Windows keeps it.
  std::future<ProcessResult> Start(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& folder, std::chrono::seconds timeout,
                                   const std::map<std::string, std::string>& environment = {}) const;

  // The X window id of the visible window whose title matches `title` (a
  // regular expression), waiting up to 90 s for it; "" when none came.
  std::string WindowId(const std::string& title) const;

  // The X window id of the visible window whose title matches `title`, at
  // once; "" when there is none.
  std::string VisibleWindowId(const std::string& title) const;

  // Presses `key` in `window` as a user would: focused first.
  void Press(const std::string& window, const std::string& key) const;

  // Presses `key` in `window` until `happened` holds, watching for it up
  // to 5 s after each press, 5 presses at most; false when it never held.
  // Wine activates a window a moment after X focused it, and a key that
  // comes before is lost: only what the key brought about shows that it
  // arrived.
  bool PressUntil(const std::string& window, const std::string& key, const std::function<bool()>& happened) const;

  // The whole screen as a PNG file.
  bool Screenshot(const std::filesystem::path& png) const;

  // Runs `wine reg` with `arguments`; true when it succeeded. On this
  // display too: the first wine program after a quiet spell starts wine's
  // desktop process, whose display every program started soon after gets.
  bool Reg(const std::vector<std::string>& arguments) const;

  // The Linux path of the folder that the Windows environment variable
  // `variable` names in the prefix (LOCALAPPDATA: the profile's own
  // folder); empty when wine could not tell. Wine sets the profile's
  // variables from the prefix's registry, whatever the caller's environment
  // holds.
  std::filesystem::path FolderOf(const std::string& variable) const;

 private:
  // The first visible window whose title matches; `wait`: up to 90 s for it.
  std::string SearchWindow(const std::string& title, bool wait) const;

  testing_support::VirtualDisplay display_;
};

// A key of the wine prefix's registry (as "HKCU\\..."), put back as it was
// when this object goes: its values then, or no key when there was none.
class RegistryKeyRestorer {
 public:
  RegistryKeyRestorer(const WineDesktop& desktop, std::string key, std::filesystem::path backupFile);
  ~RegistryKeyRestorer();
  RegistryKeyRestorer(const RegistryKeyRestorer&) = delete;
  RegistryKeyRestorer& operator=(const RegistryKeyRestorer&) = delete;

 private:
  const WineDesktop& desktop_;
  std::string key_;
  std::filesystem::path backup_;
  bool existed_ = false;
};

}  // namespace wine_testing
