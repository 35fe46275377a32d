// retention set, show and run on a real SQLite database and real folders:
// the policy every instance follows is changed with an audit entry and
// never left able to cut the audit log without an archive; a run says
// what it removed and leaves a run under way alone.
#include "server/commands/history_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/common/clock.h"
#include "command_folder.h"

namespace {

namespace fs = std::filesystem;
using command_testing::CommandFolder;
using command_testing::Joined;
using command_testing::Ran;
using jov_server::RetentionPolicy;

// The rows run in order on one database, so each starts from the policy the last accepted row
// left. Moving or removing a row changes what the later ones should find.
TEST(HistoryCommandsTest, ThePolicyChangesAuditedAndNeverCutsTheAuditLogWithoutAnArchive) {
  CommandFolder folder;
  const std::string archive = (folder.Root() / "archive").string();
  // Exit status 2 is a command line the parser refused, 1 a change refused by the command itself,
  // and only 0 changes the policy. In after, 0 days means kept for ever. An option not given keeps
  // its value: setting outcomes and releases to 400 leaves the logs at 730 and the archive in
  // place.
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* says;
    RetentionPolicy after;
  } cases[] = {
      {{"retention", "set"}, 2, "retention set takes", {}},
      {{"retention", "set", "--logs-days", "36501"}, 2, "from 0 (kept for ever) to 36500", {}},
      {{"retention", "set", "--logs-days", "-1"}, 2, "from 0 (kept for ever) to 36500", {}},
      {{"retention", "set", "--audit-days", "730"}, 1, "needs --audit-archive", {}},
      {{"retention", "set", "--logs-days", "730", "--audit-days", "730", "--audit-archive", archive},
       0, "logs 730 days, outcomes for ever, releases for ever, audit 730 days (archived to", {730, 0, 0, 730, archive}},
      {{"retention", "set", "--outcomes-days", "400", "--releases-days", "400"},
       0, "outcomes 400 days, releases 400 days", {730, 400, 400, 730, archive}},
      {{"retention", "set", "--audit-archive", ""}, 1, "needs --audit-archive", {730, 400, 400, 730, archive}},
      {{"retention", "set", "--audit-days", "0", "--audit-archive", ""}, 0, "audit for ever", {730, 400, 400, 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // Counted again for each row, so that an accepted row must add exactly one entry and a refused
    // one none.
    const std::size_t entries = folder.Db().AuditLog()->size();
    const Ran ran = folder.Run(c.args);
    EXPECT_EQ(ran.exit, c.exit) << ran.err;
    // Successes and refusals write to different streams; joining them lets one column serve both.
    EXPECT_NE((ran.out + ran.err).find(c.says), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(folder.Db().ReadRetentionPolicy(), c.after);
    const auto log = folder.Db().AuditLog();
    // This has to hold before back() is used below, which needs a log that is not empty.
    ASSERT_EQ(log->size(), entries + (c.exit == 0 ? 1 : 0));
    if (c.exit == 0) {
      EXPECT_EQ(log->back().action, "retention set");
      // The audit entry records the new policy in the same words the operator was shown.
      EXPECT_NE(log->back().after.find(c.says), std::string::npos) << log->back().after;
    }
  }
  const Ran shown = folder.Run({"retention", "show"});
  EXPECT_EQ(shown.exit, 0);
  EXPECT_NE(shown.out.find("outcomes:  400 days\nreleases:  400 days\naudit log: kept for ever\nno run yet"),
            std::string::npos)
      << shown.out;
}

TEST(HistoryCommandsTest, ARunSaysWhatItRemovedAndLeavesARunUnderWayAlone) {
  CommandFolder folder;
  // With no limit set there is nothing to remove, which counts as success and not as an error.
  const Ran idle = folder.Run({"retention", "run", "--logs", (folder.Root() / "logs").string()});
  EXPECT_EQ(idle.exit, 0) << idle.err;
  EXPECT_NE(idle.out.find("the policy keeps everything"), std::string::npos) << idle.out;

  // 40 days are 3456000 seconds, so under the 30 days set below this log is 10 days past its
  // limit, while the other one is recorded as of now.
  const std::int64_t old = jov_server::UnixSeconds() - 40 * 86400;
  ASSERT_TRUE(folder.Db().RecordLog({"JOV-1", "day1/a.log", 1, old}));
  ASSERT_TRUE(folder.Db().RecordLog({"JOV-1", "day2/b.log", 1, jov_server::UnixSeconds()}));
  // The files lie where the records say, the serial and then the recorded path under the logs
  // folder, so a run can get from a record to its file.
  folder.Write("logs/JOV-1/day1/a.log", "a");
  folder.Write("logs/JOV-1/day2/b.log", "b");
  ASSERT_EQ(folder.Run({"retention", "set", "--logs-days", "30"}).exit, 0);
  const std::vector<std::string> run = {"retention", "run", "--logs", (folder.Root() / "logs").string()};

  // Another instance's run under way: this one waits for the next.
  ASSERT_EQ(folder.Db().ClaimRetentionRun("another instance", 1, jov_server::UnixSeconds(), 600, true), true);
  const Ran busy = folder.Run(run);
  EXPECT_EQ(busy.exit, 1);
  EXPECT_NE(busy.err.find("a retention run is under way"), std::string::npos) << busy.err;
  // The log is past its limit already, so its still being there shows that the refused run removed
  // nothing.
  EXPECT_TRUE(fs::exists(folder.Root() / "logs/JOV-1/day1/a.log"));
  // Finishing under the same name ends the other run's claim; without it the next run would be
  // refused as well.
  ASSERT_TRUE(folder.Db().FinishRetentionRun("another instance", jov_server::UnixSeconds(), {}));

  const Ran ran = folder.Run(run);
  EXPECT_EQ(ran.exit, 0) << ran.err;
  EXPECT_NE(ran.out.find("removed: logs 1, outcomes 0"), std::string::npos) << ran.out;
  // The day's folder goes too once its last log is removed, while day2 stays with the log it still
  // holds.
  EXPECT_FALSE(fs::exists(folder.Root() / "logs/JOV-1/day1"));
  EXPECT_TRUE(fs::exists(folder.Root() / "logs/JOV-1/day2/b.log"));
  EXPECT_EQ(folder.Db().AuditLog()->back().action, "retention run");
  EXPECT_EQ(folder.Db().AuditLog()->back().actorKind, "command line");
  // The totals are read by a separate command, so they must have been stored by the run and not
  // only printed.
  const Ran shown = folder.Run({"retention", "show"});
  EXPECT_NE(shown.out.find("removed in all: logs 1,"), std::string::npos) << shown.out;
}

}  // namespace
