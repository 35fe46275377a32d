#include "platform/user_state.h"

#include "platform/make_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

// A relative XDG_STATE_HOME is ignored, as the XDG base directory rules say.
std::string StateHome() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* user = getpwuid(geteuid()); user != nullptr && user->pw_dir != nullptr) {
    home = user->pw_dir;
  }
  return home.empty() ? std::string() : home + "/.local/state";
}

}  // namespace

std::string UserStateFolder() {
  const std::string home = StateHome();
  if (home.empty()) return {};
  const std::string folder = home + "/jov-r";
  return MakePrivateFolderTree(folder) ? folder : std::string();
}

}  // namespace platform
