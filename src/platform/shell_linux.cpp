#include "platform/shell.h"
#include "seams/seams.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "text/utf.h"

extern char** environ;

namespace platform {

namespace {

bool Spawn(const std::string& program, const std::vector<std::string>& arguments, bool searchPath) {
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return false;
  // Reap the child whenever it ends, so that no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace

bool OpenDocument(std::u16string_view path) {
  if (seams::DocumentTakenByTest(path)) return true;
  // The path is one argument of xdg-open itself: no shell ever parses it,
  // and a relative one starting with "-" cannot pass for an option.
  std::string argument = Utf16ToUtf8(path);
  if (!argument.empty() && argument[0] == '-') argument.insert(0, "./");
  return Spawn("xdg-open", {argument}, true);
}

bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  // A bare name means the file in the current directory, not one on PATH.
  const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
  return Spawn(program, arguments, false);
}

}  // namespace platform
