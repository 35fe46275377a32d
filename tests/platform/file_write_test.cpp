// Writing a file on the card through a temporary beside it, the flush the
// platform demands, and the sweep of what an interrupted run left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/test_seams.h"
#include "platform/file_write.h"
#include "support/temp_card.h"

namespace {

namespace fs = std::filesystem;

// Lists files, folders and links directly in the folder, without descending. Comparing the whole
// set catches a leftover as well as a missing file.
std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Two shapes count in any folder: ".jovr-tmp-" followed by exactly 16 lowercase hex digits, and a
// dotted file name ending in ".jov-", two numbers joined by a dash, and ".tmp". The sweep deletes
// by such names, so a looser match would cost the user files of their own.
TEST(FileWriteTest, TemporaryNamesAreTheToolsOwnOnly) {
  struct Case {
    const char* name;
    bool inRoot;
    bool tool;
  };
  const Case cases[] = {
      {".jovr-tmp-00001a2b00000003", false, true},
      {".jovr-tmp-00001a2b00000003", true, true},
      {".jovr-tmp-00001A2B00000003", false, false},   // upper case is never written
      {".jovr-tmp-00001a2b0000003", false, false},    // 15 digits
      {".jovr-tmp-00001a2b000000030", false, false},  // 17 digits
      {"jovr-tmp-00001a2b00000003", false, false},
      {".jovr-tmp-00001a2b00000003.bin", false, false},
      {".data.bin.jov-4242-7.tmp", false, true},       // written by earlier versions
      {".data.bin.jov-4242-x.tmp", false, false},
      {".data.bin.jov--7.tmp", false, false},
      {"data.bin.jov-4242-7.tmp", false, false},
      {".jov-4242-7.tmp", false, false},
      {"ver.dat.tmp", true, true},
      {"pass.ini.tmp", true, true},
      {"ver.dat.tmp", false, false},                    // only the root holds them
      {"ver.dat", true, false},
      {"pass.ini", true, false},
      {"report.tmp", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsToolTemporaryName(c.name, c.inRoot), c.tool) << c.name << " in root: " << c.inRoot;
  }
}

TEST(FileWriteTest, ReplacesWholeAndLeavesNothingBeside) {
  testing_support::TempCard card;
  card.Write("dir/file.bin", "old content");
  // The 17 extra bytes make the size odd, so it never ends on an even block boundary and a lost
  // tail would show.
  const std::string data(3 * 1024 * 1024 + 17, 'n');
  for (auto timing : {platform::FlushTiming::kBeforeRename, platform::FlushTiming::kLater}) {
    ASSERT_TRUE(platform::WriteFileReplacing("dir/file.bin", data.data(), data.size(), timing));
    EXPECT_EQ(card.Read("dir/file.bin"), data);
    EXPECT_EQ(NamesIn(card.Root() / "dir"), std::set<std::string>{"file.bin"});
  }
  // No bytes at all is still a valid write: it leaves an empty file and reports success.
  ASSERT_TRUE(platform::WriteFileReplacing("empty", "", 0, platform::FlushTiming::kBeforeRename));
  EXPECT_EQ(card.Read("empty"), "");
  EXPECT_TRUE(platform::FlushWritesUnder("."));
}

// With kBeforeRename the flush has to succeed before the new file takes over the name. When it
// fails, the target is still the old file and the temporary is cleaned up.
TEST(FileWriteTest, AFailedFlushKeepsTheOldFile) {
  testing_support::TempCard card;
  card.Write("file.bin", "old content");
  file_write_testing::FailFlushes(true);
  errno = 0;
  const bool written = platform::WriteFileReplacing("file.bin", "new", 3, platform::FlushTiming::kBeforeRename);
  // Saved straight away, since any later call may overwrite errno.
  const int error = errno;
  const bool flushed = platform::FlushWritesUnder(".");
  // Switched back before anything is checked, so that no later write meets failing flushes.
  file_write_testing::FailFlushes(false);

  EXPECT_FALSE(written);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(card.Read("file.bin"), "old content");
  EXPECT_EQ(NamesIn(card.Root()), std::set<std::string>{"file.bin"});
}

TEST(FileWriteTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  testing_support::TempCard card;
  // A file cannot be renamed onto a folder, so the temporary can be written in full and the
  // failure comes at the last step.
  card.Write("taken/keep", "x");  // a folder where the file should go
  errno = 0;
  EXPECT_FALSE(platform::WriteFileReplacing("taken", "new", 3, platform::FlushTiming::kLater));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(card.Read("taken/keep"), "x");
  EXPECT_EQ(NamesIn(card.Root()), std::set<std::string>{"taken"});

  // Here the temporary cannot even be created, because it belongs beside the target. The missing
  // folder is not made on the way.
  EXPECT_FALSE(platform::WriteFileReplacing("no-such-folder/file", "new", 3, platform::FlushTiming::kLater));
  EXPECT_EQ(NamesIn(card.Root()), std::set<std::string>{"taken"});
}

TEST(FileWriteTest, SweepRemovesOnlyTheToolsTemporaries) {
  testing_support::TempCard card;
  // ver.dat.tmp belongs to the kept names here because "sub" is not the root, where alone that
  // name marks a temporary.
  const char* kept[] = {"data.bin", "report.tmp", "ver.dat", "pass.ini", ".hidden", "ver.dat.tmp"};
  const char* stale[] = {".jovr-tmp-0000002a00000001", ".data.bin.jov-42-1.tmp"};
  for (const char* name : kept) card.Write(std::string("sub/") + name, "device file");
  for (const char* name : stale) card.Write(std::string("sub/") + name, "left by a killed run");
  // The name fits a temporary exactly, so only its being a folder can save it.
  card.Write("sub/.jovr-tmp-0000002a00000002/inside", "a folder is never removed");
  card.Write("ver.dat.tmp", "left in the root");
  card.Write("pass.ini.tmp", "left in the root");
  card.Write(".jovr-tmp-0000002a00000003", "left in the root");
  card.Write("ver.dat", "manifest");

  platform::RemoveStaleTemporaries("sub");
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert(".jovr-tmp-0000002a00000002");
  EXPECT_EQ(NamesIn(card.Root() / "sub"), expected);
  EXPECT_EQ(card.Read("sub/.jovr-tmp-0000002a00000002/inside"), "a folder is never removed");

  // The path "." is taken as the root, so ver.dat.tmp and pass.ini.tmp now go as well, while the
  // finished ver.dat stays.
  platform::RemoveStaleTemporaries(".");
  EXPECT_EQ(NamesIn(card.Root()), (std::set<std::string>{"sub", "ver.dat"}));

  platform::RemoveStaleTemporaries("no-such-folder");  // nothing to do, no failure
}

#ifndef _WIN32
// Covers both ways a link could lead the sweep astray: the swept folder is itself a link, or an
// entry with a temporary's name is one. In the first case nothing behind the link may be deleted;
// in the second both the link and its target stay.
TEST(FileWriteTest, SweepNeverFollowsALink) {
  testing_support::TempCard card;
  card.Write("outside/.jovr-tmp-0000002a00000001", "not on the card");
  card.Write("outside/target", "not on the card");
  card.Write("sub/keep", "x");
  fs::create_directory_symlink(card.Root() / "outside", card.Root() / "linked");
  fs::create_symlink(card.Root() / "outside/target", card.Root() / "sub/.jovr-tmp-0000002a00000002");

  platform::RemoveStaleTemporaries("linked");
  platform::RemoveStaleTemporaries("sub");
  EXPECT_TRUE(card.Exists("outside/.jovr-tmp-0000002a00000001"));
  EXPECT_EQ(card.Read("outside/target"), "not on the card");
  // is_symlink looks at the link itself, so this shows that the entry was left in place.
  EXPECT_TRUE(fs::is_symlink(card.Root() / "sub/.jovr-tmp-0000002a00000002"));
}
#endif

}  // namespace
