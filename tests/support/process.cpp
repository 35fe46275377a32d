/*
 * Runs a program to its end or to a timeout and hands back its exit status and captured output.
 * The child gets an edited copy of our environment, no input, and temporary files for its two
 * output streams. The program itself is reaped first, by pid; on request its orphaned descendants
 * are then awaited under the same deadline. The output files are read after these waits and then
 * removed.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_card.h"

extern char** environ;

namespace testing_support {

namespace {

// Children of this process, read from /proc: orphans that were handed to
// us as their subreaper included.
std::vector<pid_t> LivingChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  // With the error code, a /proc that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        // For "PPid:\t42" the search starts at 5, just past the colon, skips the tab and compares
        // "42" as text.
        if (line.substr(line.find_first_not_of(" \t", 5)) == self) children.push_back(std::stoi(name));
        break;
      }
    }
  }
  return children;
}

// Reaps the descendants handed to us until none is left or the deadline
// passes; those still running then are killed.
void WaitForDescendants(std::chrono::steady_clock::time_point deadline, std::vector<int>* statuses) {
  for (;;) {
    int status = 0;
    // -1 takes any child of this process, so a child the test started by other means would be
    // reaped here too.
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      // A death by signal is reported the way a shell does: SIGKILL, number 9, gives 137.
      statuses->push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      continue;
    }
    if (ended < 0) return;  // no child left
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill the wait blocks until no child is left; what it reaps is recorded as -1,
      // whatever its real status.
      for (pid_t child : LivingChildren()) kill(child, SIGKILL);
      while (waitpid(-1, &status, 0) > 0) statuses->push_back(-1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  // Files rather than pipes: a program that prints a lot cannot stall on a full pipe while we only
  // wait for it.
  char outPattern[] = "/tmp/jov-out-XXXXXX";
  char errPattern[] = "/tmp/jov-err-XXXXXX";
  const int outFd = mkstemp(outPattern);
  const int errFd = mkstemp(errPattern);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot capture output");

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // Split at the first "=", so "A=b=c" keeps "b=c" as its value.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    // An empty optional removes the variable, which differs from setting it to an empty string.
    if (value) environment[name] = *value; else environment.erase(name);
  }
  std::vector<std::string> environmentStrings;
  for (const auto& [name, value] : environment) environmentStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into the strings, so the vector must be complete first: growing it later
  // could move them.
  for (auto& s : environmentStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStrings{program.string()};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // Orphans of the program become our children, so that we can wait for them.
  if (options.waitForDescendants) prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // On a timeout exitStatus keeps the value ProcessResult starts with; the second waitpid
      // merely clears away the killed child.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (options.waitForDescendants) WaitForDescendants(deadline, &result.descendantExitStatuses);
  // Read this late, the files also hold what awaited descendants wrote through inherited
  // descriptors.
  result.out = ReadFileBytes(outPattern);
  result.err = ReadFileBytes(errPattern);
  std::filesystem::remove(outPattern);
  std::filesystem::remove(errPattern);
  return result;
}

}  // namespace testing_support
