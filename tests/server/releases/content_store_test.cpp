#include "server/releases/content_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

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

// What the walk saw as a file may be swapped for another kind before it
// is read: a FIFO is refused at once (not waited on for a writer), a link
// is not followed, and a file past the limit is refused before a byte of
// it is read or stored.
TEST(ContentStoreTest, OnlyARegularFileWithinTheLimitIsRead) {
  testing_support::TempCard folder;
  const fs::path root = folder.Root();
  folder.Write("in/real.bin", "real");
  folder.Write("in/big.bin", std::string(4096, 'b'));
  ASSERT_EQ(mkfifo((root / "in" / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "in" / "real.bin", root / "in" / "link.bin");
  const ContentStore store(root / "store");

  const struct {
    const char* source;
    std::uint64_t maxBytes;
    const char* says;
  } cases[] = {
      {"fifo", UINT64_MAX, "not a regular file"},
      {"link.bin", UINT64_MAX, "cannot read"},
      {"big.bin", 4095, "4096 bytes, more than the 4095"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto put = std::async(std::launch::async, [&] {
      StoredContent stored;
      std::string error;
      const bool ok = store.Put(root / "in" / c.source, stored, error, c.maxBytes);
      return std::make_pair(ok, error);
    });
    if (put.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Give the blocked open its writer, so the test ends.
      const int writer = open((root / "in" / c.source).c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "Put waited on " << c.source;
    }
    const auto [ok, error] = put.get();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::size_t stored = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / "store", ec), end; !ec && it != end; it.increment(ec)) {
    stored += it->is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(stored, 0u) << "nothing refused is stored";
}

}  // namespace
}  // namespace jov_server
