// The server's command line: the database is named by --database, and by
// --accounts, its earlier name, which existing scripts and units give.
#include "server/commands/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jov_server::Command;
using jov_server::CommandLine;
using jov_server::ParseCommandLine;

// Each command goes through the parser under both option names, and the outcome must not depend on
// which was given: the same command and the same settings.database.
TEST(CommandLineTest, EveryCommandTakesTheDatabaseUnderEitherName) {
  struct Case {
    // The option is put between the two lists, so the rows cover commands with options before it,
    // such as serve, and add-account with a plain word after it.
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
    // The loop variable is a std::string and not a character pointer, so it can be joined to the
    // trace text and inserted among the arguments.
    for (const std::string option : {"--database", "--accounts"}) {
      SCOPED_TRACE(c.before[0] + " " + option);
      std::vector<std::string> args = c.before;
      args.insert(args.end(), {option, "postgresql://jov@db/jov_update"});
      args.insert(args.end(), c.after.begin(), c.after.end());
      // A new CommandLine for each round keeps a value parsed under one name from passing for the
      // result of the other.
      CommandLine parsed;
      std::string error;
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
  // Only the option's name is looked for, which leaves the rest of the wording free to change.
  EXPECT_NE(error.find("--database"), std::string::npos) << error;
}

// The maker's release commands: what each takes, and what it refuses
// before anything touches the database.
TEST(CommandLineTest, ReleaseCommandsTakeTheirWordsAndOptions) {
  // One command line without its database, which the loop adds, and whether the parser takes it.
  struct Case {
    std::vector<std::string> args;
    bool parses;
  };
  // Many refused rows stand beside an accepted one that differs in a single point, so the pair
  // shows the rule. An operator name of 64 characters parses and one of 65 does not, which puts
  // the limit at 64. The roles viewer and operator are taken, admin is not. For --metrics-from a
  // trailing comma, which leaves an empty item, and a host name are both refused, and so is the
  // option itself on a command other than serve. A new rule is best added as such a pair.
  const Case cases[] = {
      {{"release", "create", "--from", "v1", "--name", "first", "--store", "s"}, true},
      {{"release", "create", "--from", "v1", "--store", "s"}, false},  // no name
      {{"release", "create", "--from", "v1", "--name", "first"}, false},  // no store
      {{"release", "list"}, true},
      {{"release", "show", "2"}, true},
      {{"release", "show"}, false},
      {{"release", "drop", "2"}, false},
      {{"release", "store-prune", "--store", "s"}, true},
      {{"release", "store-prune"}, false},  // no store
      {{"release", "store-prune", "--store", "s", "v1"}, false},
      {{"group", "set", "r2", "--rule", "model=JOV-R2 customer=a|b", "--position", "5"}, true},
      {{"group", "set", "r2", "--rule", "model"}, false},
      {{"group", "set", "bad name"}, false},
      {{"group", "follow", "r2", "first"}, true},
      {{"group", "follow", "r2"}, false},
      {{"tag", "JOV-1", "--tag", "model=JOV-R2", "--remove", "customer"}, true},
      {{"tag", "JOV-1"}, false},
      {{"tag", "JOV-1", "--tag", "serial=JOV-2"}, false},  // "serial" is the device's own
      {{"tag", "JOV-1", "--tag", "model"}, false},
      {{"add-account", "JOV-1", "--tag", "model=JOV-R2"}, true},
      {{"pin", "JOV-1", "first"}, true},
      {{"unpin", "JOV-1"}, true},
      {{"pin", "JOV-1", "--store", "s", "first"}, false},
      {{"serve", "--store", "s", "--logs", "l"}, true},
      {{"operator", "add", "vera", "--role", "viewer"}, true},
      {{"operator", "add", "otto", "--role", "operator"}, true},
      {{"operator", "add", "vera", "--role", "admin"}, false},
      {{"operator", "add", "vera"}, false},                         // no role
      {{"operator", "add", "ve:ra", "--role", "viewer"}, false},    // a Basic user name holds no ':'
      {{"operator", "add", "ve ra", "--role", "viewer"}, false},
      {{"operator", "add", "", "--role", "viewer"}, false},
      {{"operator", "add", std::string(65, 'v'), "--role", "viewer"}, false},
      {{"operator", "add", std::string(64, 'v'), "--role", "viewer"}, true},
      {{"operator", "remove", "vera"}, true},
      {{"operator", "remove", "vera", "--role", "viewer"}, false},
      {{"operator", "list"}, true},
      {{"audit", "verify"}, true},
      {{"audit", "list", "--json"}, true},
      {{"audit", "export", "--format", "csv"}, true},
      {{"audit", "export", "--format", "json"}, true},
      {{"audit", "export", "--format", "xml"}, false},
      {{"audit", "export"}, false},
      {{"token", "create", "prometheus", "--role", "viewer"}, true},
      {{"token", "create", "prometheus"}, false},  // no role
      {{"token", "create", "pro:metheus", "--role", "viewer"}, false},
      {{"token", "create", "--role", "operator"}, false},  // no name
      {{"token", "revoke", "prometheus"}, true},
      {{"token", "revoke", "prometheus", "--role", "viewer"}, false},
      {{"token", "list"}, true},
      {{"token", "list", "prometheus"}, false},
      {{"serve", "--catalog", "c", "--logs", "l", "--metrics-from", "10.0.0.5,2001:DB8::1"}, true},
      {{"serve", "--catalog", "c", "--logs", "l", "--metrics-from", "10.0.0.5,"}, false},
      {{"serve", "--catalog", "c", "--logs", "l", "--metrics-from", "monitor.example.com"}, false},
      {{"devices", "--metrics-from", "10.0.0.5"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With the database given in each row, a refusal cannot be put down to its absence. It comes
    // last, so options are also read after plain words, as in "release show 2 --database
    // state.db".
    args.insert(args.end(), {"--database", "state.db"});
    std::string joined;
    for (const std::string& arg : args) joined += arg + " ";
    // The rows share one body, so the trace is what tells which command line failed.
    SCOPED_TRACE(joined);
    CommandLine parsed;
    std::string error;
    // The parser's message is printed on a mismatch, which explains a row that should have parsed.
    // The check does not stop the loop, so one run reports all the rows that are wrong.
    EXPECT_EQ(ParseCommandLine(args, parsed, error), c.parses) << error;
    if (!c.parses) {
      // A refusal has to give a reason, because this text is all the caller gets to show the
      // operator.
      EXPECT_FALSE(error.empty());
    }
  }
}

// Kept in the form the client's address is compared in.
TEST(CommandLineTest, MetricsAddressesAreKeptInTheirOwnForm) {
  CommandLine parsed;
  std::string error;
  // Two ways of giving several addresses are mixed here: a list split at the comma, and the option
  // given a second time, which adds to the first instead of replacing it.
  ASSERT_TRUE(ParseCommandLine({"serve", "--catalog", "c", "--logs", "l", "--database", "d", "--metrics-from",
                                "10.0.0.5,2001:DB8:0::1", "--metrics-from", "::ffff:192.0.2.1"},
                               parsed, error))
      << error;
  EXPECT_EQ(parsed.settings.metricsFrom, (std::vector<std::string>{"10.0.0.5", "2001:db8::1", "192.0.2.1"}));
}

}  // namespace
