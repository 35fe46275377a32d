/*
 * Writes a configuration for a free loopback port, starts the proxy as a child process and polls
 * until the port accepts; the destructor then ends that child. The two are tied by pid_, where 0
 * means there is no child to wait for or stop.
 */
#include "support/tinyproxy.h"

#include "support/loopback_port.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

bool Tinyproxy::Installed() { return access(kProgram, X_OK) == 0; }

Tinyproxy::Tinyproxy(const fs::path& folder) : port_(FreeLoopbackPort()), log_(folder / "tinyproxy.log") {
  const fs::path config = folder / "tinyproxy.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child reads it.
  std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                        << "LogLevel Info\nLogFile \"" << log_.string() << "\"\n"
                        << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
  // Run as root, it drops to nobody, who must still write its log.
  if (geteuid() == 0) fs::permissions(folder, fs::perms::all);
  const std::string configText = config.string();
  // With -d the proxy stays in the foreground, so pid_ remains the process to signal.
  char* const argv[] = {const_cast<char*>(kProgram), const_cast<char*>("-d"), const_cast<char*>("-c"),
                        const_cast<char*>(configText.c_str()), nullptr};
  if (posix_spawn(&pid_, kProgram, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  for (int i = 0; i < 100 && pid_ != 0 && !LoopbackPortAccepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Tinyproxy::~Tinyproxy() {
  // kill() with pid 0 would signal the test's own process group.
  if (pid_ != 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Tinyproxy::Log() const {
  std::ifstream in(log_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
