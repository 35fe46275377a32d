// The server's command line: the database is named by --database, and by
// --accounts, its earlier name, which existing scripts and units give.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jov_server::Command;
using jov_server::CommandLine;
using jov_server::ParseCommandLine;

// Every command is parsed once with each option name, and both must fill the same setting,
// settings.database.
TEST(CommandLineTest, EveryCommandTakesTheDatabaseUnderEitherName) {
  struct Case {
    std::vector<std::string> before;  // the command and its other arguments
    std::vector<std::string> after;
    Command command;
  };
  const Case cases[] = {
      {{"serve", "--catalog", "c", "--logs", "l"}, {}, Command::kServe},
      {{"add-account"}, {"JOV-1"}, Command::kAddAccount},
      {{"import-accounts", "--from", "accounts.txt"}, {}, Command::kImportAccounts},
      {{"set-admin-password"}, {}, Command::kSetAdminPassword},
      {{"devices", "--json"}, {}, Command::kDevices},
  };
  for (const Case& c : cases) {
    for (const std::string option : {"--database", "--accounts"}) {
      SCOPED_TRACE(c.before[0] + " " + option);
      std::vector<std::string> args = c.before;
      args.insert(args.end(), {option, "postgresql://jov@db/jov_update"});
      args.insert(args.end(), c.after.begin(), c.after.end());
      CommandLine parsed;
      std::string error;
      // A failed parse ends the test here, since the fields of a command line that was refused
      // mean nothing.
      ASSERT_TRUE(ParseCommandLine(args, parsed, error)) << error;
      EXPECT_EQ(parsed.command, c.command);
      EXPECT_EQ(parsed.settings.database, "postgresql://jov@db/jov_update");
    }
  }
}

TEST(CommandLineTest, MissingDatabaseIsNamedByItsNewName) {
  CommandLine parsed;
  std::string error;
  EXPECT_FALSE(ParseCommandLine({"devices"}, parsed, error));
  // The message must give the option to use, so that somebody who left it out learns the current
  // name.
  EXPECT_NE(error.find("--database"), std::string::npos) << error;
}

}  // namespace
