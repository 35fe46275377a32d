/*
 * Compares the MD5 digest of files on a temporary card with the digest of the same bytes in
 * memory, so a fault in reading or in splitting the data shows as a mismatch. The file tests write
 * through TempCard and then open the file by the same relative name, so the card must be set up
 * first. Known digests of an empty file and of "abc" tie the results to published MD5 values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/temp_card.h"
#include "update/file_digest.h"
#include "update/md5.h"

using testing_support::TempCard;

namespace {

// The digest text comes from the C heap, so the owning pointer must release it with free; the
// default delete would not match.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using DigestText = std::unique_ptr<char, FreeText>;

// A fixed seed gives the same bytes on every run. The top byte of x is used because the low byte
// of this generator repeats every 256 steps, which would make the 64-byte blocks recur.
std::string Content(std::size_t length) {
  std::string data(length, '\0');
  std::uint32_t x = 0xC0FFEE;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// The digest of the bytes in memory, in one update.
std::string MemoryDigest(const std::string& data, unsigned char digest[16]) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size()));
  Md5Final(&context);
  std::memcpy(digest, context.digest, 16);
  DigestText text(DigestToHex(digest));
  return text.get();
}

// MD5 padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fills a single block,
// while 56 needs a second.
TEST(FileDigestTest, FilesOfEverySizeThatMatters) {
  TempCard card;
  // Around the padding boundary, the 1024-byte feed and the large read block.
  const std::size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 1023, 1024, 1025,
                               1024 * 1024 - 1, 1024 * 1024, 1024 * 1024 + 1, 3 * 1024 * 1024 + 517};
  for (std::size_t size : sizes) {
    const std::string data = Content(size);
    card.Write("file.bin", data);
    unsigned char expected[16];
    const std::string expectedText = MemoryDigest(data, expected);

    unsigned char digest[16];
    DigestText text(ComputeFileDigest("file.bin", digest));
    ASSERT_NE(text, nullptr) << size;
    EXPECT_EQ(std::string(text.get()), expectedText) << size;
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0) << size;

    // The digest of the bytes as they arrive is the one read back from the file.
    unsigned char written[16];
    RunningDigest running;
    running.Feed(data.data(), data.size());
    running.Finish(written);
    EXPECT_EQ(std::memcmp(written, digest, 16), 0) << size;
  }
}

TEST(FileDigestTest, KnownContentAndNonAsciiName) {
  TempCard card;
  card.Write("empty.bin", "");
  card.Write("\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xC3\xA9t\xC3\xA9.txt", "abc");  // データ/été.txt
  unsigned char digest[16];

  DigestText empty(ComputeFileDigest("empty.bin", digest));
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty.get(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digest[0], 0xd4);
  EXPECT_EQ(digest[15], 0x7e);

  DigestText named(ComputeFileDigest("\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xC3\xA9t\xC3\xA9.txt", digest));
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named.get(), "900150983cd24fb0d6963f7d28e17f72");
}

// The 0xA5 fill makes even a partial write before the failure visible.
TEST(FileDigestTest, FailureLeavesDigestUntouched) {
  TempCard card;
  card.Write("folder/inside.bin", "x");
  // A missing file, a folder (opens, but cannot be read) and a missing folder.
  for (const char* path : {"missing.bin", "folder", "nowhere/file.bin"}) {
    unsigned char digest[16];
    std::memset(digest, 0xA5, sizeof digest);
    EXPECT_EQ(ComputeFileDigest(path, digest), nullptr) << path;
    for (unsigned char b : digest) EXPECT_EQ(b, 0xA5) << path;
  }
}

// 0x01 must give "01", since a dropped zero would shorten the 32-character text; bytes from 0x80
// up would expose sign extension.
TEST(FileDigestTest, HexTextKeepsLeadingZeros) {
  const unsigned char digest[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xa0, 0xff,
                                    0x05, 0x50, 0x0a, 0xa0, 0x09, 0x90, 0xfe, 0xef};
  DigestText text(DigestToHex(digest));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "00010f107f80a0ff05500aa00990feef");
}

}  // namespace
