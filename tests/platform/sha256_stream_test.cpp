// The downloads' SHA-256 against the published test vectors, whole and fed
// in the uneven pieces a transfer delivers.
#include "platform/sha256_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes the high half of each byte first, in lowercase like the expected strings: 0xe3 gives 14
// and 3, so "e3".
std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

TEST(Sha256StreamTest, PublishedVectorsInAnyPieces) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 7 bytes leave SHA-256's 64-byte blocks partly filled between calls, while
    // 65536 is a whole number of blocks. The million bytes then arrive as 15 full pieces and a
    // last one of 16960.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      platform::Sha256Stream stream;
      // Empty input never enters this loop, so Finish must also work on a stream that was fed
      // nothing.
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        stream.Feed(c.input.data() + at, std::min(piece, c.input.size() - at));
      }
      std::array<std::uint8_t, 32> digest{};
      ASSERT_TRUE(stream.Finish(&digest));
      EXPECT_EQ(Hex(digest), c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
