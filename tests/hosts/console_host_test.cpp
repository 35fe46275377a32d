// The console host's answer to a save dialog, asked from a job thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hosts/console_host.h"
#include "support/temp_card.h"
#include "text/control_ids.h"
#include "text/utf.h"

namespace {

// Starts a "job" that asks for a save dialog, and ends the dialog when the
// job's done message arrives.
class SaveDialogJob : public platform::DialogProcedure {
 public:
  explicit SaveDialogJob(std::u16string proposed) { options_.initialName = std::move(proposed); }
  ~SaveDialogJob() override {
    if (worker_.joinable()) worker_.join();
  }

  void Attach(platform::DialogControls* controls, platform::WindowHandle window) override {
    controls_ = controls;
    window_ = window;
  }
  void OnInitDialog() override {
    worker_ = std::thread([this] {
      accepted = window_->ShowSaveDialog(options_, &chosen);
      window_->Post(WM_JOB_DONE, 0, 0);
    });
  }
  void OnCommand(int) override {}
  void OnMessage(std::uint32_t, std::uintptr_t, std::intptr_t) override { controls_->EndDialog(0); }

  bool accepted = false;
  std::u16string chosen;

 private:
  platform::SaveDialogOptions options_;
  platform::DialogControls* controls_ = nullptr;
  platform::WindowHandle window_ = nullptr;
  std::thread worker_;
};

std::string ReadAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
  return text;
}

TEST(ConsoleHostTest, SaveDialogTakesTheProposedNameInTheCurrentFolder) {
  testing_support::TempCard card;
  card.Write("taken.pdf", "keep");
  const std::string root = card.Root().string();
  struct Case {
    std::u16string proposed;
    bool accepted;
    std::string chosen;  // under the card's root
    std::string err;
  };
  const Case cases[] = {
      {u"m.pdf", true, "m.pdf", "save: " + root + "/m.pdf\n"},
      // Only the last part of a name: it cannot lead out of the folder.
      {u"../../ab", true, "ab", "save: " + root + "/ab\n"},
      // Nobody can confirm a replacement: the file stays.
      {u"taken.pdf", false, "", "save: " + root + "/taken.pdf exists; not replaced\n"},
      {u"manual/", false, "", "save: no file name to save under; not saved\n"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    {
      platform::ConsoleHost host(out, err, false);
      SaveDialogJob job(c.proposed);
      host.RunModal(job);
      EXPECT_EQ(job.accepted, c.accepted);
      EXPECT_EQ(Utf16ToUtf8(job.chosen), c.chosen.empty() ? "" : root + "/" + c.chosen);
    }
    EXPECT_EQ(ReadAll(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
  EXPECT_EQ(card.Read("taken.pdf"), "keep");
}

// Without a terminal, a long download's progress is a line of its own on
// stderr now and then; stdout stays the status log alone.
TEST(ConsoleHostTest, ProgressWithoutATerminalIsAFewLinesApartFromTheStatusLog) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out != nullptr && err != nullptr);
  {
    platform::ConsoleHost host(out, err, false);
    host.SetProgressLineInterval(std::chrono::milliseconds(50));
    host.SetControlText(kIdStatusEdit, u"Connecting to server.. \r\nDownloading file: big.bin");
    host.SetControlText(kIdProgressLabel, u"0/1");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600); ++i) {
      host.SetControlText(kIdTransferInfo, Utf8ToUtf16(std::to_string(i) + " bytes of 200 MiB"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.SetControlText(kIdStatusEdit, u"Connecting to server.. \r\nDownloading file: big.bin - 9 bytes OK\r\n");
  }
  EXPECT_EQ(ReadAll(out), "Connecting to server.. \nDownloading file: big.bin - 9 bytes OK\n");
  const std::string lines = ReadAll(err);
  std::size_t count = 0;
  for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1, ++count) {
    EXPECT_EQ(lines.compare(at, 15, "progress: 0/1, "), 0) << lines;
  }
  EXPECT_GE(count, 5u);
  EXPECT_LE(count, 13u);  // one per interval at most, none in the first
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
