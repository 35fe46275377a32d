#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "update/file_digest.h"
#include "update/md5.h"

namespace {

std::string Hex(const unsigned char digest[16]) {
  char* text = DigestToHex(digest);
  std::string hex(text);
  std::free(text);
  return hex;
}

// Digest of `data` fed in pieces of `piece` bytes (0: all at once).
std::string Md5Hex(const std::vector<unsigned char>& data, std::size_t piece = 0) {
  Md5Context context;
  Md5Init(&context);
  if (piece == 0) piece = data.size() + 1;
  for (std::size_t offset = 0; offset < data.size(); offset += piece) {
    const std::size_t n = std::min(piece, data.size() - offset);
    Md5Update(&context, data.data() + offset, static_cast<std::uint32_t>(n));
  }
  Md5Final(&context);
  return Hex(context.digest);
}

std::string ReferenceHex(const std::vector<unsigned char>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, 16u);
  return Hex(digest);
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Bytes that differ from block to block, so that a word decoded from the
// wrong place changes the digest.
std::vector<unsigned char> Pattern(std::size_t length) {
  std::vector<unsigned char> data(length);
  std::uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return data;
}

TEST(Md5Test, Rfc1321Suite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, expected] : suite) {
    EXPECT_EQ(Md5Hex(Bytes(message)), expected) << '"' << message << '"';
    EXPECT_EQ(Md5Hex(Bytes(message), 1), expected) << '"' << message << "\" byte by byte";
  }
}

TEST(Md5Test, EveryLengthMatchesReference) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1023, 1024, 1025});
  for (std::size_t n : lengths) {
    const auto data = Pattern(n);
    const std::string reference = ReferenceHex(data);
    EXPECT_EQ(Md5Hex(data), reference) << n << " bytes at once";
    // Uneven pieces cross the buffered partial block in every position.
    EXPECT_EQ(Md5Hex(data, 7), reference) << n << " bytes in pieces of 7";
    EXPECT_EQ(Md5Hex(data, 61), reference) << n << " bytes in pieces of 61";
  }
}

TEST(Md5Test, FinalKeepsDigestAndClearsTheRest) {
  Md5Context context;
  Md5Init(&context);
  const auto data = Bytes("abc");
  Md5Update(&context, data.data(), 3);
  Md5Final(&context);
  EXPECT_EQ(Hex(context.digest), "900150983cd24fb0d6963f7d28e17f72");
  // Byte 0 is the low byte of A.
  EXPECT_EQ(context.digest[0], 0x90);
  Md5Context zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(context.state, zero.state, sizeof zero.state), 0);
  EXPECT_EQ(std::memcmp(context.count, zero.count, sizeof zero.count), 0);
  EXPECT_EQ(std::memcmp(context.buffer, zero.buffer, sizeof zero.buffer), 0);
}

// Past 512 MiB the bit count leaves its low word: without the carry, files
// of that size would get a wrong digest.
TEST(Md5Test, BitCountCarriesIntoHighWord) {
  Md5Context context;
  Md5Init(&context);
  context.count[0] = 0xFFFFFC00;  // 512 MiB less 128 bytes, block-aligned
  const auto data = Pattern(256);
  Md5Update(&context, data.data(), 256);
  EXPECT_EQ(context.count[0], 0x400u);
  EXPECT_EQ(context.count[1], 1u);
}

}  // namespace
