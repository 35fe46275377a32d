/*
 * Writes small tag files and reads them back, checking the serials and tags found and that one bad
 * line fails the whole read with its line number.
 */
#include "server/releases/tag_import.h"

#include <gtest/gtest.h>

#include "support/temp_card.h"

namespace jov_server {
namespace {

TEST(TagImportTest, LinesOfSerialAndTagsWithCommentsAndBlanks) {
  testing_support::TempCard folder;
  // Mixes CRLF with LF, a tab with spaces, and an indented line; none of it may end up in a serial
  // or a value.
  folder.Write("tags.txt", "# model and customer\r\nJOV-1 model=JOV-R2 customer=acme\r\n\r\n  JOV-2\tmodel=JOV-R1\n");
  std::vector<DeviceTags> devices;
  std::string error;
  ASSERT_TRUE(ReadTagFile(folder.Root() / "tags.txt", devices, error)) << error;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "JOV-1");
  EXPECT_EQ(devices[0].tags, (std::vector<std::pair<std::string, std::string>>{{"model", "JOV-R2"}, {"customer", "acme"}}));
  EXPECT_EQ(devices[1].tags.size(), 1u);
}

TEST(TagImportTest, AnyBadLineRefusesTheWholeFile) {
  const char* bad[] = {"JOV-1\n", "JOV-1 model\n", "JOV-1 model=\n", "JOV-1 serial=JOV-2\n", "../x model=a\n",
                       "JOV-0 model=b\n", "JOV-1 model=a;b\n"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    testing_support::TempCard folder;
    folder.Write("tags.txt", std::string("JOV-0 model=ok\n") + text);
    std::vector<DeviceTags> devices;
    std::string error;
    EXPECT_FALSE(ReadTagFile(folder.Root() / "tags.txt", devices, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace jov_server
