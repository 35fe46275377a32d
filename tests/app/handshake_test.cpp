#include <gtest/gtest.h>

#include <thread>

#include "job/progress.h"
#include "job/update_job.h"
#include "app/main_window.h"
#include "fake_controls.h"
#include "pumped_window.h"

namespace {

// The window logic on a pumped window, and a job that reports to it.
struct WindowAndJob {
  FakeControls controls;
  PumpedWindow window;
  CV310VoVoDlg dialog;
  UpdateJob job;
  WindowAndJob() {
    dialog.Attach(&controls, &window);
    job.window = &window;
  }
};

// A worker reporting many steps against a window thread: every step is
// shown, in order, with the text and count that belong to it.
TEST(HandshakeTest, EveryStepReachesTheWindowInOrder) {
  constexpr int kSteps = 2000;
  WindowAndJob f;
  auto& [controls, window, dialog, job] = f;
  std::thread worker([&job] {
    g_statusText.clear();
    g_progressTotal = kSteps;
    for (int step = 1; step <= kSteps; ++step) {
      g_progressDone = step;
      g_statusText += u"x";
      ReportProgress(&job);
    }
    platform::PostWindowMessage(job.window, WM_JOB_DONE, 0);
  });

  std::vector<std::string> labels;
  std::size_t lastLength = 0;
  bool inStep = true;
  for (;;) {
    const auto delivered = window.PumpUntil(dialog, WM_JOB_PROGRESS);
    ASSERT_FALSE(delivered.empty());
    if (delivered.back().message != WM_JOB_PROGRESS) break;
    labels.push_back(Utf16ToUtf8(dialog.m_progressLabel));
    // The label and the text were taken in the same step.
    inStep = inStep && dialog.m_statusLog.size() == static_cast<std::size_t>(std::stoi(labels.back()));
    lastLength = dialog.m_statusLog.size();
    if (labels.size() == kSteps) break;
  }
  worker.join();
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(kSteps));
  for (int step = 1; step <= kSteps; ++step) EXPECT_EQ(labels[step - 1], std::to_string(step) + "/2000");
  EXPECT_TRUE(inStep);
  EXPECT_EQ(lastLength, static_cast<std::size_t>(kSteps));
}

// The downloads of a new client and of the manual post their counters
// without the hand-shake while the worker may change the status log: the
// window takes the counters alone (a read of the log would race, which
// ThreadSanitizer reports), and its label and bar show the same count.
TEST(HandshakeTest, CounterPostsLeaveTheStatusLogAlone) {
  constexpr int kPosts = 2000;
  WindowAndJob f;
  auto& [controls, window, dialog, job] = f;
  dialog.m_statusLog = u"shown before";
  std::thread worker([&job] {
    for (int post = 1; post <= kPosts; ++post) {
      g_statusText += u"y";  // no hand-shake: the window must not read this
      PostProgressCounters(&job, post, kPosts);
    }
    platform::PostWindowMessage(job.window, WM_JOB_DONE, 0);
  });

  bool agree = true;
  for (int post = 1; post <= kPosts; ++post) {
    const auto delivered = window.PumpUntil(dialog, WM_JOB_PROGRESS);
    ASSERT_FALSE(delivered.empty());
    agree = agree && Utf16ToUtf8(dialog.m_progressLabel) == std::to_string(controls.pos) + "/2000";
  }
  worker.join();
  EXPECT_TRUE(agree);
  EXPECT_EQ(dialog.m_statusLog, u"shown before");
  g_statusText.clear();
}

}  // namespace
