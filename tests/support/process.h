// Runs a program to its end with its output captured, for end-to-end tests
// of the real executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not end by itself in time
  std::string out;
  std::string err;
  // With waitForDescendants: the exit status of each process the program
  // started that outlived it, in the order they ended.
  std::vector<int> descendantExitStatuses;
};

struct ProcessOptions {
  std::filesystem::path workingDirectory;
  // Variables to set (a value) or remove (no value) in the inherited environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::chrono::seconds timeout{60};
  // Also waits for every process the program starts that outlives it (a
  // tool restarting into a new copy of itself); their output, written to
  // the same standard output and error, is captured too. The timeout covers
  // them all.
  bool waitForDescendants = false;
};

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

}  // namespace testing_support
