// DPAPI through the platform layer. Wine does not tie a blob to the user,
// so only the round trip and damaged blobs can be shown here.
#include <gtest/gtest.h>

#include <string>

#include "platform/data_protection.h"

namespace {

TEST(DataProtectionWin32Test, RoundTripKeepsEveryByteAndHidesTheSecret) {
  for (const std::string& data :
       {std::string("password"), std::string(), std::string("\0\xff\x01 bytes", 9), std::string("パスワード")}) {
    std::string blob;
    ASSERT_TRUE(platform::ProtectData(data, &blob));
    if (!data.empty()) {
      EXPECT_EQ(blob.find(data), std::string::npos);
    }
    std::string back = "untouched";
    ASSERT_TRUE(platform::UnprotectData(blob, &back));
    EXPECT_EQ(back, data);
  }
}

TEST(DataProtectionWin32Test, DamagedBlobsAreRefusedAndLeaveTheOutputAlone) {
  std::string blob;
  ASSERT_TRUE(platform::ProtectData("password", &blob));
  std::string flipped = blob;
  flipped[flipped.size() - 5] ^= 0x40;
  for (const std::string& bad : {std::string(), blob.substr(0, blob.size() / 2), flipped, std::string("junk")}) {
    std::string out = "untouched";
    EXPECT_FALSE(platform::UnprotectData(bad, &out)) << bad.size();
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
