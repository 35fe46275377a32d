#include "server/releases/content_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/common/hex.h"
#include "support/temp_card.h"

namespace jov_server {
namespace {

namespace fs = std::filesystem;

TEST(ContentStoreTest, SameBytesAreStoredOnceUnderTheirDigest) {
  testing_support::TempCard folder;
  const fs::path root = folder.Root();
  folder.Write("in/a.bin", "abc");
  folder.Write("in/copy-of-a.bin", "abc");
  folder.Write("in/b.bin", std::string(3 << 20, 'b'));  // several reads
  const ContentStore store(root / "store");

  StoredContent a;
  StoredContent copy;
  StoredContent b;
  std::string error;
  ASSERT_TRUE(store.Put(root / "in" / "a.bin", a, error)) << error;
  ASSERT_TRUE(store.Put(root / "in" / "copy-of-a.bin", copy, error)) << error;
  ASSERT_TRUE(store.Put(root / "in" / "b.bin", b, error)) << error;
  ASSERT_TRUE(store.Sync(error)) << error;
  EXPECT_EQ(a.key, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256 of "abc"
  EXPECT_EQ(HexOf(a.md5.data(), a.md5.size()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(a.alreadyStored);
  EXPECT_TRUE(copy.alreadyStored);
  EXPECT_EQ(copy.key, a.key);
  EXPECT_EQ(b.size, 3u << 20);
  EXPECT_EQ(testing_support::ReadFileBytes(store.PathOf(a.key)), "abc");
  EXPECT_EQ(store.PathOf(a.key), root / "store" / "ba" / a.key);

  // Two contents and nothing else: no temporary is left behind.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "store")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
  struct stat info {};
  ASSERT_EQ(stat(store.PathOf(b.key).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // nginx's workers read it
}

TEST(ContentStoreTest, UnreadableSourceStoresNothing) {
  testing_support::TempCard folder;
  const ContentStore store(folder.Root() / "store");
  StoredContent stored;
  std::string error;
  EXPECT_FALSE(store.Put(folder.Root() / "missing.bin", stored, error));
  EXPECT_NE(error.find("missing.bin"), std::string::npos);
}

}  // namespace
}  // namespace jov_server
