// Renames of the self-update never replace a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/executable_file.h"
#include "platform/file_rename.h"
#include "support/temp_card.h"

namespace {

TEST(FileRenameTest, NeverReplacesAnExistingFile) {
  testing_support::TempCard card;
  card.Write("new_jov-r", "new");
  card.Write("jov-r", "old");
  // The target exists, so the call must fail where a plain POSIX rename would silently replace it.
  // Both files are read back to show that neither was touched.
  EXPECT_FALSE(platform::RenameWithoutReplacing("new_jov-r", "jov-r"));
  EXPECT_EQ(card.Read("new_jov-r"), "new");
  EXPECT_EQ(card.Read("jov-r"), "old");

  EXPECT_FALSE(platform::RenameWithoutReplacing("missing", "other"));
  EXPECT_FALSE(card.Exists("other"));

  EXPECT_TRUE(platform::RenameWithoutReplacing("jov-r", "old_jov-r"));
  EXPECT_FALSE(card.Exists("jov-r"));
  EXPECT_EQ(card.Read("old_jov-r"), "old");
}

TEST(FileRenameTest, MakeExecutableFollowsTheReadBits) {
  testing_support::TempCard card;
  card.Write("new_jov-r", "program");
  // Set explicitly, so the umask of the run does not decide the starting bits.
  ASSERT_EQ(chmod("new_jov-r", 0640), 0);
  EXPECT_TRUE(platform::MakeExecutable("new_jov-r"));
  struct stat info {};
  ASSERT_EQ(stat("new_jov-r", &info), 0);
  // Each read bit brings the execute bit beside it: 0640 is readable by owner and group, which
  // gives 0750, and others still get nothing.
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_FALSE(platform::MakeExecutable("missing"));
}

}  // namespace
