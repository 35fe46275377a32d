// The Windows tool's bar under wine moves while one large file arrives, not
// only from one entry to the next. A probe run under wine beside the tool
// reads the bar and the labels of the real dialog as the file comes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "support/list_bytes.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "wine_desktop.h"

using testing_support::TestServer;
using wine_testing::WineDesktop;

namespace {

namespace fs = std::filesystem;

struct Sample {
  int position = 0;
  int maximum = 0;
  std::string label;
  std::string info;
};

// The probe's lines: "<position> <maximum> <label>\t<bytes line>".
std::vector<Sample> ParseSamples(const std::string& out) {
  std::vector<Sample> samples;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    Sample sample;
    if (!(fields >> sample.position >> sample.maximum >> sample.label)) continue;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) sample.info = line.substr(tab + 1);
    samples.push_back(sample);
  }
  return samples;
}

// Holds the download at half the file until the test lets it go on, so
// that the screenshot shows the bar within the file.
class HalfwayGate {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
  }
  bool AwaitArrival(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

TEST(WindowProgressWineE2eTest, TheBarMovesWithinALargeDownload) {
  static constexpr std::size_t kSize = 200u << 20;
  static constexpr std::size_t kPiece = 1u << 20;
  const WineDesktop desktop{150};
  ASSERT_TRUE(desktop.Up());
  testing_support::TempCard card;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < kSize; i += 4096) content[i] = static_cast<char>(i >> 12);
  HalfwayGate halfway;
  TestServer server{JOV_TEST_SERVER_PORT};
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply({{"big.bin", content}})));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    if (request.body != "f=0") return;  // the end of the update
    response.set_content_provider(kSize + 2, "application/octet-stream",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("BF", 2);
                                    const std::size_t at = offset - 2;
                                    if (at >= kSize / 2) halfway.Arrive();  // at once after the release
                                    // About 100 MiB/s: the file takes two seconds.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                    return sink.write(content.data() + at, std::min(kPiece, kSize - at));
                                  });
  });
  card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  const fs::path tool = card.Root() / "jov-r.exe";
  fs::copy_file(JOV_WINE_TOOL, tool);
  // The probe writes where the tool does not look.
  const fs::path probeFolder = card.Root().string() + "-probe";
  fs::create_directories(probeFolder);
  const fs::path screenshot = fs::path(JOV_WINE_OUTPUT_DIR) / "window_progress_wine.png";
  fs::remove(screenshot);

  auto run = desktop.Start(tool, {}, card.Root(), std::chrono::seconds(240), {{"LC_ALL", "C.UTF-8"}});
  const std::string main = desktop.WindowId("^JOV-R software update$");
  ASSERT_FALSE(main.empty());
  auto probe = desktop.Start(JOV_WINE_PROBE, {"JOV-R software update", "180"}, probeFolder,
                             std::chrono::seconds(200));
  for (int wait = 0; wait < 600 && !fs::exists(probeFolder / "probe.ready"); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(probeFolder / "probe.ready"));
  // The focus is on "Start update": the update asks for the list.
  ASSERT_TRUE(desktop.PressUntil(main, "Return", [&] { return !server.RequestsTo("/script/update.php").empty(); }))
      << "the update never began";

  const bool reachedHalfway = halfway.AwaitArrival(std::chrono::seconds(120));
  // Wine draws the bar from its next paint on; the file waits meanwhile.
  if (reachedHalfway) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool shot = reachedHalfway && desktop.Screenshot(screenshot);
  halfway.Release();
  ASSERT_TRUE(reachedHalfway);
  EXPECT_TRUE(shot);

  const std::string box = desktop.WindowId("^jov-r$");  // "Update complete"
  ASSERT_FALSE(box.empty());
  EXPECT_TRUE(desktop.PressUntil(box, "Return", [&] { return desktop.VisibleWindowId("^jov-r$") != box; }))
      << "the message box stayed";
  EXPECT_TRUE(desktop.PressUntil(main, "Escape", [&] {
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the window stayed";
  const auto result = run.get();
  const auto probed = probe.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_EQ(probed.exitStatus, 0) << probed.err;

  const std::vector<Sample> samples = ParseSamples(probed.out);
  ASSERT_FALSE(samples.empty());
  std::set<int> positionsWithinTheFile;
  std::string infoWithinTheFile;
  for (const Sample& sample : samples) {
    if (sample.label != "0/1") continue;
    positionsWithinTheFile.insert(sample.position);
    if (!sample.info.empty()) infoWithinTheFile = sample.info;
  }
  EXPECT_GE(positionsWithinTheFile.size(), 10u) << probed.out;
  const Sample& last = samples.back();
  EXPECT_EQ(last.position, last.maximum) << probed.out;
  EXPECT_EQ(last.label, "1/1");
  EXPECT_EQ(last.info, "200 MiB of 200 MiB");
  EXPECT_NE(infoWithinTheFile.find(" of 200 MiB"), std::string::npos) << infoWithinTheFile;
  EXPECT_EQ(fs::file_size(card.Root() / "big.bin"), kSize);

  ASSERT_TRUE(fs::exists(screenshot));
  const std::string png = testing_support::ReadFileBytes(screenshot);
  EXPECT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  fs::remove_all(probeFolder);
}

}  // namespace
