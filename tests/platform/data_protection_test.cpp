/*
 * Drives ProtectData and UnprotectData against a key file kept below XDG_DATA_HOME. The fixture
 * points that variable into a temporary folder, so moving it from "me" to "other" stands for a
 * change of user. The tests go from the key made on first use, through blobs that are damaged or
 * belong to another key, to key files that must be refused. Outputs that start as "untouched" show
 * that a refused call writes nothing to them.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_card.h"

namespace fs = std::filesystem;

namespace {

// Keys live in a temporary XDG_DATA_HOME, never in the real user's folder.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("XDG_DATA_HOME")) {
      // Copied at once, because the setenv that follows may invalidate the pointer getenv
      // returned.
      oldXdg_ = old;
      hadXdg_ = true;
    }
    UseDataHome(Home("me"));
  }
  void TearDown() override {
    if (hadXdg_) {
      setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
    } else {
      // A variable that was never set has to be removed again, since an empty value is not the
      // same state as none.
      unsetenv("XDG_DATA_HOME");
    }
  }

  fs::path Home(const std::string& user) const { return folder_.Root() / user / "share"; }
  fs::path KeyFile(const std::string& user) const { return Home(user) / "jov-r" / "password.key"; }
  static void UseDataHome(const fs::path& path) { setenv("XDG_DATA_HOME", path.c_str(), 1); }

  testing_support::TempCard folder_;
  std::string oldXdg_;
  bool hadXdg_ = false;
};

// Uses lstat, so a link would report itself and not its target. The mask keeps the setuid, setgid
// and sticky bits too, so a stray one fails the comparison.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(DataProtectionTest, RoundTripWithAKeyMadeOnFirstUse) {
  EXPECT_FALSE(fs::exists(KeyFile("me")));
  // The length 9 is given because the third value starts with a zero byte, where a plain C string
  // would end.
  for (const std::string& data : {std::string("password"), std::string(), std::string("\0\xff\x01 bytes", 9)}) {
    std::string blob;
    ASSERT_TRUE(platform::ProtectData(data, &blob));
    EXPECT_EQ(blob.size(), 24 + 16 + data.size());  // nonce, tag, ciphertext
    // An empty string is found at position 0 of any blob, so the search only means something for
    // real data.
    if (!data.empty()) {
      EXPECT_EQ(blob.find(data), std::string::npos);
    }
    std::string again;
    ASSERT_TRUE(platform::ProtectData(data, &again));
    EXPECT_NE(blob, again);  // a fresh nonce each time
    std::string back = "untouched";
    ASSERT_TRUE(platform::UnprotectData(blob, &back));
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(fs::file_size(KeyFile("me")), 32u);
  EXPECT_EQ(ModeOf(KeyFile("me")), 0600u);
  EXPECT_EQ(ModeOf(KeyFile("me").parent_path()), 0700u);
  for (const auto& entry : fs::directory_iterator(KeyFile("me").parent_path())) {
    EXPECT_EQ(entry.path().filename(), "password.key");  // no temporary left behind
  }
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobIsRefused) {
  std::string blob;
  ASSERT_TRUE(platform::ProtectData("secret", &blob));

  std::string flipped = blob;
  // With 24 bytes of nonce in front, offset 30 falls inside the 16-byte tag.
  flipped[30] ^= 0x01;
  // 39 is one byte short of nonce plus tag (24 + 16 = 40), too little even for empty data.
  const std::string cases[] = {flipped, blob.substr(0, blob.size() - 1), blob.substr(0, 39), "", blob + "x"};
  for (const std::string& bad : cases) {
    std::string data = "untouched";
    EXPECT_FALSE(platform::UnprotectData(bad, &data)) << bad.size();
    EXPECT_EQ(data, "untouched");
  }

  // Another user: no key yet, then a key of their own.
  UseDataHome(Home("other"));
  std::string data = "untouched";
  EXPECT_FALSE(platform::UnprotectData(blob, &data));
  EXPECT_FALSE(fs::exists(KeyFile("other")));  // reading makes no key
  std::string theirs;
  ASSERT_TRUE(platform::ProtectData("x", &theirs));
  // Now a key exists, so the refusal comes from the blob not matching it and no longer from a
  // missing file.
  EXPECT_FALSE(platform::UnprotectData(blob, &data));
  EXPECT_EQ(data, "untouched");

  UseDataHome(Home("me"));
  ASSERT_TRUE(platform::UnprotectData(blob, &data));
  EXPECT_EQ(data, "secret");
}

// A key file someone else may have read or planted is not used, and it is
// not replaced either: blobs made with it stay unreadable rather than lost.
TEST_F(DataProtectionTest, KeyFileWithWrongSizeOrPermissionsIsNotUsed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> spoil;
    std::function<void(const fs::path& key)> mend;
  };
  const Case cases[] = {
      {"readable by others", [](const fs::path& key) { chmod(key.c_str(), 0644); },
       [](const fs::path& key) { chmod(key.c_str(), 0600); }},
      {"too short", [](const fs::path& key) { fs::resize_file(key, 31); }, nullptr},
      {"a link to a key",
       [](const fs::path& key) {
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       },
       [](const fs::path& key) {
         fs::remove(key);
         fs::rename(key.string() + ".real", key);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a key: the one cut to 31 bytes would otherwise make the next
    // ProtectData fail.
    fs::remove_all(Home("me"));
    std::string blob;
    ASSERT_TRUE(platform::ProtectData("secret", &blob));
    const fs::path key = KeyFile("me");
    c.spoil(key);
    // file_size follows links, so for the link case this is the size of the real key behind it.
    const auto spoiledSize = fs::file_size(key);

    std::string data = "untouched";
    std::string other = "untouched";
    EXPECT_FALSE(platform::UnprotectData(blob, &data));
    EXPECT_FALSE(platform::ProtectData("secret", &other));
    EXPECT_EQ(data, "untouched");
    EXPECT_EQ(other, "untouched");
    EXPECT_EQ(fs::file_size(key), spoiledSize);

    // The cut key has lost its last byte for good, so that case has nothing to mend.
    if (c.mend) {
      c.mend(key);
      ASSERT_TRUE(platform::UnprotectData(blob, &data));
      EXPECT_EQ(data, "secret");
    }
  }
}

}  // namespace
