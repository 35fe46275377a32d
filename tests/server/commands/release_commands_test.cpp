// The maker's release, group, tag and pin commands on a real SQLite
// database and real folders: what the operator names is what is acted
// on, and what is refused changes nothing.
#include "server/commands/release_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server/commands/command_line.h"
#include "server/commands/operator_commands.h"
#include "server/common/clock.h"
#include "server/common/plain_text.h"
#include "server/storage/storage.h"
#include "../keyed_storage.h"
#include "command_folder.h"

namespace {

namespace fs = std::filesystem;
using command_testing::CommandFolder;
using command_testing::Joined;
using command_testing::Ran;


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

// Bytes this process has read so far, of any file (the kernel's count).
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

// A release is kept for good: its folder may hold regular files, and links
// to regular files inside it, and nothing else. Whatever else is there is
// named, and a refused create leaves the store as it found it.
TEST(ReleaseCommandsTest, CreateTakesOnlyRegularFilesInsideTheFolder) {
  CommandFolder folder;
  folder.Write("secret.txt", "not for devices");
  fs::permissions(folder.Root() / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  folder.Write("earlier/shared.txt", "in both");
  const auto create = [&](const std::string& from, const std::string& name) {
    return folder.Run({"release", "create", "--from", (folder.Root() / from).string(), "--name", name, "--store",
                       folder.Store().string()});
  };
  ASSERT_EQ(create("earlier", "earlier").exit, 0);
  const std::vector<std::string> storedBefore = folder.StoredFiles();

  const struct {
    const char* what;
    std::function<void(const fs::path&)> add;  // to a folder that holds ok.txt and shared.txt
    const char* says;
  } refused[] = {
      {"a link out of the folder", [&](const fs::path& in) { fs::create_symlink("../secret.txt", in / "secret.txt"); },
       "secret.txt: a link that leads out of the folder"},
      {"a link to nothing", [](const fs::path& in) { fs::create_symlink("gone.txt", in / "dangling.txt"); },
       "dangling.txt: a link to nothing"},
      {"a FIFO", [](const fs::path& in) { ASSERT_EQ(mkfifo((in / "pipe").c_str(), 0600), 0); }, "pipe: a FIFO"},
      {"a socket",
       [](const fs::path& in) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (in / "sock").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       "sock: a socket"},
      {"a link to a folder", [](const fs::path& in) { fs::create_directory_symlink("sub", in / "again"); },
       "again: a link to a folder"},
      {"a file past a list's 4 GiB",
       [](const fs::path& in) {
         std::ofstream(in / "huge.bin").put('x');
         fs::resize_file(in / "huge.bin", 5ull << 30);  // sparse: no disk spent
       },
       "5368709120 bytes, more than the 4294967295"},
  };
  int row = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string name = "refused-" + std::to_string(++row);
    folder.Write(name + "/ok.txt", "fine " + name);
    folder.Write(name + "/shared.txt", "in both");
    fs::create_directories(folder.Root() / name / "sub");
    c.add(folder.Root() / name);
    const std::size_t entries = folder.Db().AuditLog()->size();
    const std::uint64_t readBefore = BytesRead();
    const Ran ran = create(name, name);
    EXPECT_LT(BytesRead() - readBefore, 1u << 20) << "refused before its bytes were read";
    EXPECT_EQ(ran.exit, 1);
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(folder.Db().Releases()->size(), 1u);
    EXPECT_EQ(folder.Db().AuditLog()->size(), entries);
    EXPECT_EQ(folder.StoredFiles(), storedBefore);
  }

  // A create refused at the last step (its name taken) takes back the
  // files it added, and never one an earlier release lists.
  folder.Write("again/shared.txt", "in both");
  folder.Write("again/new.txt", "only in the refused one");
  const Ran taken = create("again", "earlier");
  EXPECT_EQ(taken.exit, 1);
  EXPECT_NE(taken.err.find("exists already"), std::string::npos) << taken.err;
  EXPECT_EQ(folder.StoredFiles(), storedBefore);

  // A link to a file inside the folder is published under its own name.
  folder.Write("linked/docs/readme.txt", "read me");
  fs::create_symlink("docs/readme.txt", folder.Root() / "linked" / "readme.txt");
  const Ran linked = create("linked", "linked");
  ASSERT_EQ(linked.exit, 0) << linked.err;
  const Ran shown = folder.Run({"release", "show", "linked"});
  EXPECT_NE(shown.out.find("docs\\readme.txt"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  readme.txt"), std::string::npos) << shown.out;
}

// Names and notes are UTF-8 without control characters; those an older
// version stored are printed escaped, never as terminal sequences.
TEST(ReleaseCommandsTest, NamesAndNotesAreTextAndPrintEscaped) {
  CommandFolder folder;
  folder.Write("v/a.txt", "a");
  const struct {
    std::string name;
    std::string notes;
    bool taken;
  } cases[] = {
      {"spring\x1b[2J", "", false},
      {"spring", "maps\x1b]0;owned\x07", false},
      {"tab\tname", "", false},
      {"spring", "two\nlines", false},
      {"c1\xc2\x9b" "31m", "", false},
      {"latin1 fr\xfchling", "", false},
      {"fr\xc3\xbchling \xe6\x98\xa5", "maps 12, firmware 3.1 \xe2\x80\x93 ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jov_server::EscapedForTerminal(c.name) + " / " + jov_server::EscapedForTerminal(c.notes));
    const Ran ran = folder.Run({"release", "create", "--from", (folder.Root() / "v").string(), "--name", c.name,
                                "--notes", c.notes, "--store", folder.Store().string()});
    EXPECT_EQ(ran.exit, c.taken ? 0 : 1) << ran.err;
    if (!c.taken) {
      EXPECT_NE(ran.err.find("without control characters"), std::string::npos) << ran.err;
    }
  }
  ASSERT_EQ(folder.Db().Releases()->size(), 1u);

  ASSERT_EQ(folder.Db().CreateRelease({0, "old\x1b[31mred", "\x1b]0;title\x07notes", 1000, 1, 1},
                                      {{"a.txt", 1, std::string(16, 'a'), false, std::string(64, 'a')}}),
            2);
  jov_server::AuditEntry entry;
  entry.actorKind = "command line";
  entry.actor = "maker";
  entry.action = "release create";
  entry.target = "old\x1b[31mred";
  ASSERT_TRUE(folder.Db().Audit(entry));
  const struct {
    std::vector<std::string> args;
    const char* holds;
  } printed[] = {
      {{"release", "list"}, "old\\x1b[31mred"},
      {{"release", "show", "#2"}, "\\x1b]0;title\\x07notes"},
      {{"audit", "list"}, "old\\x1b[31mred"},
      {{"pin", "JOV-1", "gone\x1b[31m"}, "no release named gone\\x1b[31m"},
  };
  for (const auto& p : printed) {
    SCOPED_TRACE(p.args[0] + " " + p.args[1]);
    const Ran ran = folder.Run(p.args);
    EXPECT_NE((ran.out + ran.err).find(p.holds), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ((ran.out + ran.err).find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    EXPECT_EQ((ran.out + ran.err).find('\x07'), std::string::npos);
  }
}

// Pruning takes from the store what no release lists (a killed create's
// files, copies cut short) and leaves the releases' files and anything
// that is not the store's own.
TEST(ReleaseCommandsTest, StorePruneRemovesOnlyWhatNoReleaseLists) {
  CommandFolder folder;
  folder.Write("v1/a.txt", "kept");
  ASSERT_EQ(folder.Run({"release", "create", "--from", (folder.Root() / "v1").string(), "--name", "v1", "--store",
                        folder.Store().string()})
                .exit,
            0);
  const std::vector<std::string> listed = folder.StoredFiles();
  const std::string stray = "ab" + std::string(62, '0');
  folder.Write("store/ab/" + stray, "left by a killed create");
  folder.Write("store/.incoming-Xy12Zq", "a copy cut short");
  folder.Write("store/README", "the maker's own");
  folder.Write("store/ab/notes.txt", "not a content's name");
  // The smaller forms go with their content.
  folder.Write("store/zstd/ab/" + stray, "12345");
  folder.Write("store/patch/ab/" + stray + "/" + std::string(32, 'c'), "123");
  const std::string keptKey = fs::path(*std::find_if(listed.begin(), listed.end(), [](const std::string& file) {
                                         return fs::path(file).filename().string().size() == 64;
                                       })).filename().string();
  const std::string keptForm = "zstd/" + keptKey.substr(0, 2) + "/" + keptKey;
  folder.Write("store/" + keptForm, "its form");
  const std::size_t entries = folder.Db().AuditLog()->size();

  const Ran pruned = folder.Run({"release", "store-prune", "--store", folder.Store().string()});
  ASSERT_EQ(pruned.exit, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("4 files no release lists removed, 47 bytes"), std::string::npos) << pruned.out;
  std::vector<std::string> expected = listed;
  expected.push_back("README");
  expected.push_back("ab/notes.txt");
  expected.push_back(keptForm);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder.StoredFiles(), expected);
  ASSERT_EQ(folder.Db().AuditLog()->size(), entries + 1);
  EXPECT_EQ(folder.Db().AuditLog()->back().after, "4 files removed");
  const Ran shown = folder.Run({"release", "show", "v1"});
  EXPECT_NE(shown.out.find("a.txt"), std::string::npos);
}

// A retired release keeps its number and name for what still names it,
// and is never given to a group, a pin or a rollout again, nor signed:
// its list and files are gone.
TEST(ReleaseCommandsTest, ARetiredReleaseIsNeverGivenAgain) {
  CommandFolder folder;
  ASSERT_TRUE(folder.Db().SetAccount("JOV-1", "hash"));
  folder.Write("v1/a.txt", "one");
  ASSERT_EQ(folder.Run({"release", "create", "--from", (folder.Root() / "v1").string(), "--name", "v1", "--store",
                        folder.Store().string()})
                .exit,
            0);
  ASSERT_EQ(folder.Run({"group", "set", "r2", "--rule", "model=R2"}).exit, 0);
  const std::int64_t now = jov_server::UnixSeconds();
  ASSERT_EQ(folder.Db().RetireReleasesUnusedSince(now + 1, now), std::make_optional(std::vector<std::int64_t>{1}));

  const std::vector<std::string> refused[] = {
      {"pin", "JOV-1", "v1"},
      {"group", "follow", "r2", "#1"},
      {"rollout", "start", "--group", "r2", "--release", "v1", "--waves", "100%"},
      {"release", "document", "v1"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(Joined(args));
    const std::size_t entries = folder.Db().AuditLog()->size();
    const Ran ran = folder.Run(args);
    EXPECT_EQ(ran.exit, 1);
    EXPECT_NE(ran.err.find("release 1 \"v1\" was retired on"), std::string::npos) << ran.err;
    EXPECT_EQ(folder.Db().AuditLog()->size(), entries);
  }
  EXPECT_EQ(folder.Db().PlacementOf("JOV-1")->pinnedRelease, std::nullopt);
  EXPECT_TRUE(folder.Db().Rollouts()->empty());
  const Ran shown = folder.Run({"release", "show", "v1"});
  EXPECT_EQ(shown.exit, 0);
  EXPECT_NE(shown.out.find("its list and files are gone"), std::string::npos) << shown.out;
  EXPECT_NE(folder.Run({"release", "list"}).out.find("(retired "), std::string::npos);
}

}  // namespace
