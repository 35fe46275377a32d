// The real tool (console host) on real cards against the real server
// serving a release with the smaller forms `release create` made: what
// lands on the card is the release's file whatever form it came in, a
// form that cannot be rebuilt costs one more request for the whole file
// and never a wrong file, and the status log is a whole download's. Which
// form each request got is read from the server's request log.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "protocol/list_record.h"
#include "released_fleet.h"
#include "server/common/request_log.h"
#include "server/releases/content_forms.h"
#include "support/process.h"
#include "support/temp_card.h"
#include "tool_on_card.h"
#include "trust/signed_document.h"
#include "update/md5.h"

using namespace server_testing;

namespace {

namespace fs = std::filesystem;

constexpr int kKilled = 128 + 9;

std::string Text(int version) {
  std::string text;
  for (int line = 0; line < 5000; ++line) {
    text += "map tile " + std::to_string(line) + (line % 700 == 0 ? " rev " + std::to_string(version) : "") + "\n";
  }
  return text;
}

// Random bytes; each version changes a few of them.
std::string Noise(std::size_t size, int version, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (int v = 1; v <= version; ++v) bytes[static_cast<std::size_t>(v) * 4099 % size] ^= 0x5a;
  return bytes;
}

std::string Md5Hex(const std::string& bytes) {
  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
  Md5Final(&md5);
  std::string hex;
  for (const unsigned char byte : md5.digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  return hex;
}

std::string Key(const std::string& bytes) { return trust::Sha256HexOf(bytes); }

// The forms entry `index` was sent in, request by request, from the
// server's request log.
std::vector<std::string> FormsSent(const std::string& log, int index) {
  std::vector<std::string> forms;
  const std::string entry = " entry " + std::to_string(index) + " ";
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find(entry) == std::string::npos) continue;
    forms.push_back(line.find(" as patch") != std::string::npos  ? "patch"
                    : line.find(" as zstd") != std::string::npos ? "zstd"
                                                                  : "whole");
  }
  return forms;
}

// Releases 1 and 2 of a card, the second with its forms, served to the
// tool's account on the tool's port.
class DeltaFleet {
 public:
  DeltaFleet(const std::vector<std::pair<std::string, std::string>>& first,
             const std::vector<std::pair<std::string, std::string>>& second)
      : fleet_({kToolSerial}) {
    std::string error;
    EXPECT_TRUE(jov_server::SetAccountPassword(fleet_.Db(), kToolSerial, kToolPassword, error)) << error;
    fleet_.Release("first", first);
    const std::int64_t id = fleet_.Release("second", second);
    report_ = fleet_.MakeForms(id);
    EXPECT_TRUE(fleet_.Db().SetGroup({"default", 0, "", id}));
  }

  fs::path Store() const { return fleet_.Store(); }
  const jov_server::FormReport& Report() const { return report_; }

  struct Run {
    testing_support::ProcessResult tool;
    std::string serverLog;
  };
  // The tool's batch update of `card`, with `environment` added.
  Run Update(const testing_support::TempCard& card,
             const std::map<std::string, std::optional<std::string>>& environment = {}) {
    jov_server::ServerSettings settings = fleet_.Settings();
    settings.port = JOV_TEST_SERVER_PORT;
    RunningServer server(settings);
    jov_server::SetRequestLogging(true);
    testing::internal::CaptureStderr();
    Run run;
    run.tool = RunTool(card, "/b", environment);
    run.serverLog = testing::internal::GetCapturedStderr();
    jov_server::SetRequestLogging(false);
    return run;
  }

 private:
  ReleasedFleet fleet_;
  jov_server::FormReport report_;
};


// A zstd frame of `bytes`.
std::string Frame(const std::string& bytes) {
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  return frame;
}

TEST(ServerDeltaE2eTest, WhateverFormCameTheCardGetsTheReleasesFile) {
  const std::string text1 = Text(1);
  const std::string text2 = Text(2);
  const std::string noise1 = Noise(300000, 1);
  const std::string noise2 = Noise(300000, 2);
  const auto patchOf = [&](const DeltaFleet& fleet, const std::string& target, const std::string& base) {
    return jov_server::PatchPath(fleet.Store(), Key(target), Md5Hex(base));
  };
  const struct Case {
    const char* name;
    std::optional<std::string> cardText;   // a.txt on the card before
    std::optional<std::string> cardNoise;  // noise.bin
    std::function<void(const DeltaFleet&)> spoil;  // the store as a fault left it
    std::vector<std::string> textForms;    // what a.txt's requests got
    std::vector<std::string> noiseForms;
    bool succeeds = true;
  } cases[] = {
      {"the card holds the bases the patches were made from", text1, noise1, {}, {"patch"}, {"patch"}},
      {"a base no patch was made from, and none", Text(7), std::nullopt, {}, {"zstd"}, {"whole"}},
      // Its manifest would say the card holds release 1's file: the digest
      // sent is the file's own, so no patch comes for it.
      {"a card file that differs from its manifest", text1.substr(0, 1000) + "X" + text1.substr(1001), noise2.substr(1),
       {}, {"zstd"}, {"whole"}},
      {"a corrupt patch",
       text1,
       noise1,
       [&](const DeltaFleet& fleet) {
         std::string patch = testing_support::ReadFileBytes(patchOf(fleet, text2, text1));
         for (std::size_t i = patch.size() / 2; i < patch.size() / 2 + 8; ++i) patch[i] ^= 0x33;
         testing_support::WriteFileBytes(patchOf(fleet, text2, text1), patch);
       },
       {"patch", "whole"},
       {"patch"}},
      {"a patch made for another file",
       text1,
       noise1,
       [&](const DeltaFleet& fleet) {
         testing_support::WriteFileBytes(patchOf(fleet, text2, text1),
                                         testing_support::ReadFileBytes(patchOf(fleet, noise2, noise1)));
       },
       {"patch", "whole"},
       {"patch"}},
      {"a compressed form that expands past the file's size",
       Text(7),
       noise1,
       [&](const DeltaFleet& fleet) {
         testing_support::WriteFileBytes(jov_server::CompressedFormPath(fleet.Store(), Key(text2)),
                                         Frame(text2 + std::string(100000, 'x')));
       },
       {"zstd", "whole"},
       {"patch"}},
      // The whole file is wrong too: the update fails there, a.txt as it was.
      {"a corrupt patch and a corrupt file",
       text1,
       noise1,
       [&](const DeltaFleet& fleet) {
         testing_support::WriteFileBytes(patchOf(fleet, text2, text1), "not a frame");
         testing_support::WriteFileBytes(fleet.Store() / Key(text2).substr(0, 2) / Key(text2),
                                         std::string(text2.size(), 'g'));
       },
       {"patch", "whole"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaFleet fleet({{"a.txt", text1}, {"noise.bin", noise1}}, {{"a.txt", text2}, {"noise.bin", noise2}});
    ASSERT_EQ(fleet.Report().patches, 2u);
    if (c.spoil) c.spoil(fleet);
    testing_support::TempCard card;
    PutToolOnCard(card);
    if (c.cardText) card.Write("a.txt", *c.cardText);
    if (c.cardNoise) card.Write("noise.bin", *c.cardNoise);

    const DeltaFleet::Run run = fleet.Update(card);
    EXPECT_EQ(FormsSent(run.serverLog, 0), c.textForms) << run.serverLog;
    if (!c.succeeds) {
      // noise.bin may have been asked for ahead; it is not installed.
      EXPECT_EQ(run.tool.exitStatus, 1);
      EXPECT_NE(run.tool.err.find("a.txt"), std::string::npos) << run.tool.err;
      EXPECT_TRUE(card.Read("a.txt") == *c.cardText) << "the card's file changed";
      EXPECT_TRUE(card.Read("noise.bin") == *c.cardNoise);
      continue;
    }
    EXPECT_EQ(FormsSent(run.serverLog, 1), c.noiseForms) << run.serverLog;
    EXPECT_EQ(run.tool.exitStatus, 0) << run.tool.err;
    // The status log of a whole file's download, whatever form came.
    EXPECT_EQ(run.tool.out, "Connecting to server.. \n"
                            "Downloading file: a.txt - " + std::to_string(text2.size()) + " bytes OK\n"
                            "Downloading file: noise.bin - 300000 bytes OK\n");
    EXPECT_TRUE(card.Read("a.txt") == text2);
    EXPECT_TRUE(card.Read("noise.bin") == noise2);
  }
}

// Killed in the middle of a rebuild (the preloaded kill points end the
// tool when it gives back the first pages of the rebuilt file): the card's
// file is the old one, and the next run leaves the new one and nothing
// else.
TEST(ServerDeltaE2eTest, KilledDuringARebuildTheFileIsOldOrWholeNew) {
  const std::string big1 = Noise(10 << 20, 1, 11);
  const std::string big2 = Noise(10 << 20, 2, 11);
  // In a folder of its own: the sweep of the card's root does not reach it.
  DeltaFleet fleet({{"maps/big.bin", big1}}, {{"maps/big.bin", big2}});
  ASSERT_EQ(fleet.Report().patches, 1u);
  testing_support::TempCard card;
  PutToolOnCard(card);
  card.Write("maps/big.bin", big1);

  // Under AddressSanitizer its runtime must otherwise come first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const DeltaFleet::Run killed =
      fleet.Update(card, {{"LD_PRELOAD", std::string(JOV_KILL_POINTS_LIBRARY)},
                          {"JOV_KILL_AT_PAGE_RELEASE", "1"},
                          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_EQ(killed.tool.exitStatus, kKilled) << killed.tool.out << killed.tool.err;
  EXPECT_EQ(FormsSent(killed.serverLog, 0), (std::vector<std::string>{"patch"}));
  EXPECT_TRUE(card.Read("maps/big.bin") == big1);
  std::size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(card.Root() / "maps")) {
    temporaries += entry.path().filename().string().starts_with(".jovr-tmp-") ? 1 : 0;
  }
  EXPECT_EQ(temporaries, 1u) << "the rebuild was under way";

  const DeltaFleet::Run again = fleet.Update(card);
  EXPECT_EQ(again.tool.exitStatus, 0) << again.tool.err;
  EXPECT_EQ(FormsSent(again.serverLog, 0), (std::vector<std::string>{"patch"}));
  EXPECT_TRUE(card.Read("maps/big.bin") == big2);
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(card.Root())) {
    if (entry.path().string().find(".userdata") == std::string::npos) left.insert(fs::relative(entry.path(), card.Root()).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"jov-r", "pass.ini", "ver.dat", "maps", "maps/big.bin"}));
}

}  // namespace
