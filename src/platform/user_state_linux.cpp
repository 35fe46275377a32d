/*
 * Finds the user's base folder from the environment or the password database, and returns the
 * tool's folder below it once MakePrivateFolderTree has succeeded.
 */
#include "platform/user_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/make_folder.h"
#include "platform/xdg_base_folder.h"

namespace platform {

std::string XdgBaseFolder(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  std::string home;
  // An unset or relative HOME falls back to the effective user's password entry.
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* user = getpwuid(geteuid()); user != nullptr && user->pw_dir != nullptr) {
    home = user->pw_dir;
  }
  // With HOME=/home/u and ".local/state" this gives /home/u/.local/state.
  return home.empty() ? std::string() : home + "/" + belowHome;
}

std::string UserStateFolder() {
  const std::string home = XdgBaseFolder("XDG_STATE_HOME", ".local/state");
  if (home.empty()) return {};
  const std::string folder = home + "/jov-r";
  return MakePrivateFolderTree(folder) ? folder : std::string();
}

}  // namespace platform
