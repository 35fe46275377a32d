// The decoders of the smaller forms: a frame never puts a byte past the
// file's size, a patch rebuilds only from the base it was made for, and
// anything after the frame's end is refused.
#include "update/form_decoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <random>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include "platform/file_map.h"
#include "support/temp_card.h"
#endif

namespace {

std::string Frame(const std::string& bytes, const std::string* base = nullptr) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (base != nullptr) ZSTD_CCtx_refPrefix(context, base->data(), base->size());
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size()));
  ZSTD_freeCCtx(context);
  return frame;
}

// Random bytes, so that a patch can only take them from its base.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(FormDecoderTest, CompressedOutputStopsAtTheSize) {
  const std::string file(1 << 20, 'z');
  const struct {
    const char* name;
    std::uint64_t size;
    std::string wire;
    bool fed;
  } cases[] = {
      {"the file", file.size(), Frame(file), true},
      {"a frame that expands past the size", 1000, Frame(file), false},
      {"bytes after the frame", file.size(), Frame(file) + "x", false},
      {"two frames", file.size() * 2, Frame(file) + Frame(file), false},
      {"not a frame", file.size(), "BF" + file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = FrameDecoder::Compressed(c.size);
    ASSERT_NE(decoder, nullptr);
    std::uint64_t taken = 0;
    const bool fed = decoder->Feed(c.wire.data(), c.wire.size(), [&](const char*, std::size_t n) {
      taken += n;
      return true;
    });
    EXPECT_EQ(fed, c.fed);
    EXPECT_LE(taken, c.size);
    if (c.fed) {
      EXPECT_TRUE(decoder->Finished());
    }
  }
}

TEST(FormDecoderTest, APatchRebuildsFromItsBaseOnly) {
  const std::string base = Noise(300000, 1);
  std::string target = base;
  target.replace(1000, 5, "new!!");
  target += "and a tail";
  const std::string other = Noise(300000, 2);
  const std::string patch = Frame(target, &base);
  ASSERT_LT(patch.size(), target.size() / 10);
  const struct {
    const char* name;
    const std::string& base;
    std::uint64_t size;
    bool rebuilt;
  } cases[] = {
      {"its base", base, target.size(), true},
      {"another base", other, target.size(), false},
      {"a size too small for the output", base, target.size() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output(c.size, '\0');
    auto decoder = FrameDecoder::Patch(reinterpret_cast<const unsigned char*>(c.base.data()), c.base.size(),
                                       output.data(), c.size);
    ASSERT_NE(decoder, nullptr);
    // In pieces, as it arrives.
    bool fed = true;
    for (std::size_t at = 0; fed && at < patch.size(); at += 1000) {
      fed = decoder->Feed(patch.data() + at, std::min<std::size_t>(1000, patch.size() - at), {});
    }
    EXPECT_LE(decoder->Produced(), c.size);
    EXPECT_EQ(fed && decoder->Finished() && output == target, c.rebuilt);
  }
}

#ifndef _WIN32
// The card's file cut short while the patch is rebuilt from it (the card
// pulled out faults the same way): the rebuild fails, the tool goes on.
TEST(FormDecoderTest, APatchWhoseMappedBaseIsCutShortFails) {
  const std::string base = Noise(300000, 1);
  std::string target = base;
  target.replace(250000, 5, "new!!");
  const std::string patch = Frame(target, &base);
  testing_support::TempCard card;
  const std::string path = (card.Root() / "base.bin").string();
  std::ofstream(path, std::ios::binary) << base;
  platform::ReadOnlyFileMap map(path);
  ASSERT_NE(map.Data(), nullptr);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);

  std::string output(target.size(), '\0');
  auto decoder = FrameDecoder::Patch(map.Data(), map.Size(), output.data(), output.size());
  ASSERT_NE(decoder, nullptr);
  EXPECT_FALSE(decoder->Feed(patch.data(), patch.size(), {}));
  EXPECT_FALSE(decoder->Finished());
  EXPECT_FALSE(decoder->Feed(patch.data(), 1, {})) << "a decoder cut short takes nothing more";
}
#endif

}  // namespace
