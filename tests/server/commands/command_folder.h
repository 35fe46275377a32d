// A database and a content store in a temporary folder of their own, and
// the service's commands run on them as the executable runs them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/commands/command_line.h"
#include "server/commands/history_commands.h"
#include "server/commands/operator_commands.h"
#include "server/commands/release_commands.h"
#include "server/storage/storage.h"
#include "../keyed_storage.h"

namespace command_testing {

namespace fs = std::filesystem;

// What a command left behind: its exit status and the text it wrote to each stream.
struct Ran {
  int exit = 0;
  std::string out;
  std::string err;
};

// A database and a content store in a temporary folder of their own.
class CommandFolder {
 public:
  CommandFolder() {
    // mkdtemp fills in the X's inside the string itself, which is why pattern is not const and
    // becomes the root afterwards.
    std::string pattern = (fs::temp_directory_path() / "jov-commands-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    std::string error;
    storage_ = jov_test::OpenKeyedStorage(Database(), error);
    if (!storage_) throw std::runtime_error(error);
  }
  // The storage is closed before its database file is deleted with the folder. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  ~CommandFolder() {
    storage_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same folder a second time, under the object still using it.
  CommandFolder(const CommandFolder&) = delete;
  CommandFolder& operator=(const CommandFolder&) = delete;

  const fs::path& Root() const { return root_; }
  fs::path Database() const { return root_ / "state.db"; }
  fs::path Store() const { return root_ / "store"; }
  jov_server::Storage& Db() { return *storage_; }

  void Write(const fs::path& relative, const std::string& content) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  // The command as the executable runs it, its output taken.
  Ran Run(std::vector<std::string> args) {
    // Tests leave the database out of their arguments. The commands that get only the command line
    // find it through this option, and so act on the same file as the open storage.
    args.insert(args.end(), {"--database", Database().string()});
    jov_server::CommandLine commandLine;
    std::string error;
    // A refused command line returns before the capture starts, so no capture is left open. Exit
    // status 2 tells it from a command that ran and failed.
    if (!jov_server::ParseCommandLine(args, commandLine, error)) return {2, "", error};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Ran ran;
    // Whatever has no case here goes to the release commands, so a test of a command that belongs
    // to another function needs its own case first.
    switch (commandLine.command) {
      case jov_server::Command::kAuditList:
        ran.exit = jov_server::RunOperatorCommand(*storage_, commandLine);
        break;
      case jov_server::Command::kRetentionShow:
      case jov_server::Command::kRetentionSet:
      case jov_server::Command::kRetentionRun:
        ran.exit = jov_server::RunRetentionCommand(commandLine);
        break;
      default:
        ran.exit = jov_server::RunReleaseCommand(commandLine);
    }
    // Output still held in the C library's buffers must be written out before the captured text is
    // taken.
    std::fflush(stdout);
    std::fflush(stderr);
    ran.out = testing::internal::GetCapturedStdout();
    ran.err = testing::internal::GetCapturedStderr();
    return ran;
  }

  // Every file the content store holds, by its path in the store.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    // A store that does not exist yet sets the error code and gives an empty list instead of an
    // exception.
    for (fs::recursive_directory_iterator it(Store(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().lexically_relative(Store()).string());
    }
    // Directory order is unspecified; sorting lets two listings be compared with ==.
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  fs::path root_;
  std::unique_ptr<jov_server::Storage> storage_;
};

// Makes one line of a command's arguments, to label the failures of a table's row.
inline std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) joined += arg + " ";
  return joined;
}

}  // namespace command_testing
