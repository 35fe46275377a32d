// The maker's release, group, tag and pin commands on a real SQLite
// database and real folders: what the operator names is what is acted
// on, and what is refused changes nothing.
#include "server/commands/release_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/commands/command_line.h"
#include "server/storage/storage.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int exit = 0;
  std::string out;
  std::string err;
};

// A database and a content store in a temporary folder of their own.
class CommandFolder {
 public:
  CommandFolder() {
    std::string pattern = (fs::temp_directory_path() / "jov-commands-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    std::string error;
    storage_ = jov_server::OpenStorage(Database(), error);
    if (!storage_) throw std::runtime_error(error);
  }
  ~CommandFolder() {
    storage_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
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
    args.insert(args.end(), {"--database", Database().string()});
    jov_server::CommandLine commandLine;
    std::string error;
    if (!jov_server::ParseCommandLine(args, commandLine, error)) return {2, "", error};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Ran ran;
    ran.exit = jov_server::RunReleaseCommand(commandLine);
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
    for (fs::recursive_directory_iterator it(Store(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().lexically_relative(Store()).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  fs::path root_;
  std::unique_ptr<jov_server::Storage> storage_;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) joined += arg + " ";
  return joined;
}

// An older database may hold a release named "2" (number 1 here) beside
// release number 2 "spring": "2" is never taken for the name, nor "#1"
// for anything but number 1, and no new name reads as a number.
TEST(ReleaseCommandsTest, ReleasesAreNamedByNumberOrNameNeverOneForTheOther) {
  CommandFolder folder;
  ASSERT_TRUE(folder.Db().SetAccount("JOV-1", "hash"));
  folder.Write("spring/a.txt", "spring");
  ASSERT_EQ(folder.Db().CreateRelease({0, "2", "", 1000, 1, 3}, {{"a.txt", 3, std::string(16, 'a'), false,
                                                                   std::string(64, 'a')}}),
            1);
  const Ran made = folder.Run({"release", "create", "--from", (folder.Root() / "spring").string(), "--name", "spring",
                               "--store", folder.Store().string()});
  ASSERT_EQ(made.exit, 0) << made.err;
  ASSERT_NE(made.out.find("release 2 \"spring\""), std::string::npos) << made.out;
  ASSERT_EQ(folder.Run({"group", "set", "r2", "--rule", "model=R2"}).exit, 0);

  const struct {
    std::vector<std::string> args;
    int exit;
    const char* says;  // on standard output when it succeeded, else on standard error
    std::optional<std::int64_t> pinned;  // JOV-1's pin after it
  } cases[] = {
      {{"pin", "JOV-1", "2"}, 1, "say #1 for that one, #2 for number 2", std::nullopt},
      {{"release", "show", "2"}, 1, "\"2\" is release number 2 (\"spring\") and the name of release number 1",
       std::nullopt},
      {{"group", "follow", "r2", "2"}, 1, "say #1", std::nullopt},
      {{"rollout", "start", "--group", "r2", "--release", "2", "--waves", "100%"}, 1, "say #1", std::nullopt},
      {{"pin", "JOV-1", "#2"}, 0, "pinned to release 2", 2},
      {{"pin", "JOV-1", "#1"}, 0, "pinned to release 1", 1},
      {{"pin", "JOV-1", "spring"}, 0, "pinned to release 2", 2},
      {{"release", "show", "#1"}, 0, "release 1 \"2\"", 2},
      {{"release", "show", "spring"}, 0, "release 2 \"spring\"", 2},
      {{"pin", "JOV-1", "3"}, 1, "no release number 3", 2},
      {{"pin", "JOV-1", "autumn"}, 1, "no release named autumn", 2},
      {{"group", "follow", "r2", "#2"}, 0, "follows release 2 \"spring\"", 2},
      {{"release", "create", "--from", (folder.Root() / "spring").string(), "--name", "3", "--store",
        folder.Store().string()},
       1, "cannot be all digits", 2},
      {{"release", "create", "--from", (folder.Root() / "spring").string(), "--name", "#3", "--store",
        folder.Store().string()},
       1, "cannot be all digits", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const std::size_t entries = folder.Db().AuditLog()->size();
    const Ran ran = folder.Run(c.args);
    EXPECT_EQ(ran.exit, c.exit) << ran.err;
    EXPECT_NE((c.exit == 0 ? ran.out : ran.err).find(c.says), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(folder.Db().PlacementOf("JOV-1")->pinnedRelease, c.pinned);
    if (c.exit != 0) {
      EXPECT_EQ(folder.Db().AuditLog()->size(), entries) << "a refused command writes no entry";
    }
  }
  EXPECT_EQ(folder.Db().Releases()->size(), 2u);
}

// Pins and tags are for accounts, and a group goes only when it exists and
// no rollout of it is under way: what is refused says why, changes nothing
// and writes no audit entry.
TEST(ReleaseCommandsTest, ActionsOnWhatDoesNotExistAreRefusedUnaudited) {
  CommandFolder folder;
  auto& db = folder.Db();
  ASSERT_TRUE(db.SetAccount("JOV-1", "hash"));
  folder.Write("v1/a.txt", "one");
  folder.Write("v2/a.txt", "two");
  for (const char* version : {"v1", "v2"}) {
    ASSERT_EQ(folder.Run({"release", "create", "--from", (folder.Root() / version).string(), "--name", version,
                          "--store", folder.Store().string()})
                  .exit,
              0);
  }
  ASSERT_EQ(folder.Run({"group", "set", "r2", "--rule", "model=R2"}).exit, 0);
  ASSERT_EQ(folder.Run({"group", "follow", "r2", "v1"}).exit, 0);
  ASSERT_EQ(folder.Run({"tag", "JOV-1", "--tag", "model=R2"}).exit, 0);
  ASSERT_EQ(folder.Run({"rollout", "start", "--group", "r2", "--release", "v2", "--waves", "100%"}).exit, 0);
  folder.Write("tags.txt", "JOV-1 site=kobe\nJOV-GHOST site=kobe\n");
  const std::size_t groups = db.Groups()->size();

  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"pin", "JOV-GHOST", "v1"}, "no account JOV-GHOST"},
      {{"tag", "JOV-GHOST", "--tag", "site=kobe"}, "no account JOV-GHOST"},
      {{"import-tags", "--from", (folder.Root() / "tags.txt").string()}, "1 serial is no account (JOV-GHOST)"},
      {{"group", "remove", "r3"}, "no group r3"},
      {{"group", "remove", "r2"}, "rollout 1 of r2 is not over"},
      {{"rollout", "pause", "1"}, ""},  // a rollout paused is not over either
      {{"group", "remove", "r2"}, "rollout 1 of r2 is not over"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Joined(c.args));
    const std::size_t entries = db.AuditLog()->size();
    const Ran ran = folder.Run(c.args);
    if (*c.says == '\0') {
      ASSERT_EQ(ran.exit, 0) << ran.err;
      continue;
    }
    EXPECT_EQ(ran.exit, 1);
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(db.AuditLog()->size(), entries);
  }
  EXPECT_EQ(db.PlacementOf("JOV-GHOST")->pinnedRelease, std::nullopt);
  EXPECT_TRUE(db.PlacementOf("JOV-GHOST")->tags.empty());
  EXPECT_EQ(db.PlacementOf("JOV-1")->tags, (std::vector<std::pair<std::string, std::string>>{{"model", "R2"}}));
  EXPECT_EQ(db.Groups()->size(), groups);

  // Once the rollout is over the group goes, with its entry.
  ASSERT_EQ(folder.Run({"rollout", "abort", "1"}).exit, 0);
  const std::size_t entries = db.AuditLog()->size();
  const Ran removed = folder.Run({"group", "remove", "r2"});
  EXPECT_EQ(removed.exit, 0) << removed.err;
  EXPECT_EQ(db.Groups()->size(), groups - 1);
  ASSERT_EQ(db.AuditLog()->size(), entries + 1);
  EXPECT_EQ(db.AuditLog()->back().action, "group remove");
}

}  // namespace
