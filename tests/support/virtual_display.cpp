/*
 * Picks a display number that has neither a socket nor a lock file in /tmp, starts Xvfb on it and
 * waits up to 5 s (200 times 25 ms) for its socket to appear. The destructor stops and reaps that
 * server.
 */
#include "support/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

VirtualDisplay::VirtualDisplay(int firstNumber) {
  for (int number = firstNumber; number < firstNumber + 40; ++number) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
      continue;
    }
    name_ = ":" + std::to_string(number);
    std::vector<std::string> args = {"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn call returns.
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

VirtualDisplay::~VirtualDisplay() {
  // The initial -1 must not reach kill(), which would take it as every process the caller may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testing_support
