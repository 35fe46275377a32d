// A real HTTP proxy on 127.0.0.1 for the tests (Debian's tinyproxy), as a
// company network has one; its log names every request it passed on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class Tinyproxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";
  static bool Installed();

  // Keeps its configuration and log in `folder`; listens on a free port
  // once the constructor returns, unless Running() is false.
  explicit Tinyproxy(const std::filesystem::path& folder);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool Running() const { return pid_ != 0; }
  int Port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  int port_;
  std::filesystem::path log_;
  pid_t pid_ = 0;
};

}  // namespace testing_support
