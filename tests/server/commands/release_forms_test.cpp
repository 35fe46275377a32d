// The smaller forms `release create` makes in the content store: each one
// rebuilds exactly the release's file (decoded here with libzstd as the
// tool decodes it), patches come from the releases the groups follow and
// the --patch-bases made last, never from others, and nothing is kept
// that does not save bytes.
#include "server/releases/release_forms.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "command_folder.h"
#include "server/common/hex.h"
#include "server/releases/content_forms.h"
#include "trust/signed_document.h"
#include "update/md5.h"

namespace {

namespace fs = std::filesystem;
using command_testing::CommandFolder;
using command_testing::Ran;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Md5Hex(const std::string& bytes) {
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
  Md5Final(&md5);
  return jov_server::HexOf(md5.digest, 16);
}

std::string Sha256Hex(const std::string& bytes) { return trust::Sha256HexOf(bytes); }

// What a frame decodes to, from `base` when it is a patch; none when it
// does not decode.
std::optional<std::string> Decoded(const std::string& frame, const std::string* base) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
  if (base != nullptr) ZSTD_DCtx_refPrefix(context, base->data(), base->size());
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::optional<std::string> out;
  if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN) {
    std::string bytes(size, '\0');
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer o{bytes.data(), bytes.size(), 0};
    const std::size_t left = ZSTD_decompressStream(context, &o, &in);
    if (!ZSTD_isError(left) && left == 0 && o.pos == bytes.size()) out = bytes;
  }
  ZSTD_freeDCtx(context);
  return out;
}

std::string Text(int version) {
  std::string text;
  for (int line = 0; line < 4000; ++line) {
    text += "map tile " + std::to_string(line) + (line % 500 == 0 ? " v" + std::to_string(version) : "") + "\n";
  }
  return text;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Four releases of a card; the default group follows the first. With
// --patch-bases 1 the fourth is patched from the third and the first.
TEST(ReleaseFormsTest, FormsRebuildTheFileFromTheBasesDevicesHold) {
  CommandFolder folder;
  std::string noise = Noise(200000, 1);
  std::vector<std::string> texts;
  std::vector<std::string> noises;
  for (int v = 1; v <= 4; ++v) {
    texts.push_back(Text(v));
    noise[static_cast<std::size_t>(v) * 1000] ^= 0x55;  // a changed byte per release
    noises.push_back(noise);
    const std::string name = "v" + std::to_string(v);
    folder.Write(name + "/maps/a.txt", texts.back());
    folder.Write(name + "/noise.bin", noises.back());
    folder.Write(name + "/same.txt", Text(0));
    const Ran made = folder.Run({"release", "create", "--from", (folder.Root() / name).string(), "--name", name,
                                 "--store", folder.Store().string(), "--patch-bases", "1"});
    ASSERT_EQ(made.exit, 0) << made.err;
    if (v == 1) {
      ASSERT_EQ(folder.Run({"group", "follow", "default", "v1"}).exit, 0);
      // The two texts compressed; the noise not.
      EXPECT_NE(made.out.find("2 compressed"), std::string::npos) << made.out;
      EXPECT_NE(made.out.find("0 patches from 0 earlier releases"), std::string::npos) << made.out;
    }
    if (v == 4) {
      // Bases 3 and 1; same.txt's compressed form was made by v1.
      EXPECT_NE(made.out.find("1 compressed"), std::string::npos) << made.out;
      EXPECT_NE(made.out.find("4 patches from 2 earlier releases"), std::string::npos) << made.out;
      EXPECT_NE(made.out.find("1 not smaller by 5%"), std::string::npos) << made.out;  // the noise, compressed
    }
  }
  const fs::path store = folder.Store();
  const struct {
    const std::string& target;
    const std::string& base;
    bool made;
  } patches[] = {
      {texts[3], texts[2], true},  {texts[3], texts[0], true},  {texts[3], texts[1], false},
      {noises[3], noises[2], true}, {noises[3], noises[0], true}, {noises[3], noises[1], false},
      {texts[2], texts[1], true},  {texts[1], texts[0], true},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.target.substr(0, 12) + " from base " + Md5Hex(p.base));
    const fs::path path = jov_server::PatchPath(store, Sha256Hex(p.target), Md5Hex(p.base));
    ASSERT_EQ(fs::exists(path), p.made);
    if (!p.made) continue;
    const std::string patch = ReadAll(path);
    EXPECT_LT(patch.size(), p.target.size() / 20);
    EXPECT_TRUE(Decoded(patch, &p.base) == p.target);
    // Made for that base: a base of other bytes does not rebuild the file
    // (one that shares the bytes the patch takes would).
    const std::string& other = p.target.starts_with("map") ? noises[0] : texts[0];
    EXPECT_FALSE(Decoded(patch, &other) == p.target);
  }
  for (const std::string* compressed : {&texts[3], &texts[0]}) {
    const fs::path path = jov_server::CompressedFormPath(store, Sha256Hex(*compressed));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(Decoded(ReadAll(path), nullptr) == *compressed);
  }
  EXPECT_FALSE(fs::exists(jov_server::CompressedFormPath(store, Sha256Hex(noises[3]))));
}

// A pair past the size limit gets no patch, and says so; the limit is the
// larger of base and target.
TEST(ReleaseFormsTest, FilesPastTheLimitGetNoPatch) {
  CommandFolder folder;
  folder.Write("v1/a.txt", Text(1));
  folder.Write("v1/b.txt", Text(1).substr(0, 3000));
  folder.Write("v2/a.txt", Text(2));
  folder.Write("v2/b.txt", Text(2).substr(0, 3000) + "!");
  for (const char* name : {"v1", "v2"}) {
    ASSERT_EQ(folder.Run({"release", "create", "--from", (folder.Root() / name).string(), "--name", name, "--store",
                          folder.Store().string()})
                  .exit,
              0);
  }
  // Made again, as a create of v2 with a lower limit would make them.
  fs::remove_all(folder.Store() / "patch");
  jov_server::FormReport report;
  std::string error;
  const jov_server::ContentStore store(folder.Store());
  ASSERT_TRUE(jov_server::MakeReleaseForms(folder.Db(), store, 2, {3, Text(1).size() - 1}, report, error)) << error;
  EXPECT_EQ(report.tooLarge, 1u);
  EXPECT_EQ(report.patches, 1u);
  EXPECT_EQ(report.bases, 1u);
  EXPECT_FALSE(fs::exists(jov_server::PatchPath(folder.Store(), Sha256Hex(Text(2)), Md5Hex(Text(1)))));
  EXPECT_TRUE(fs::exists(
      jov_server::PatchPath(folder.Store(), Sha256Hex(Text(2).substr(0, 3000) + "!"), Md5Hex(Text(1).substr(0, 3000)))));
}

}  // namespace
