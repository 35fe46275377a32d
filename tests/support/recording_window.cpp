/*
 * Keeps every posted message, message box and save dialog in the order of the calls, and answers
 * the dialogs from fields the test fills in beforehand. One mutex covers the records, so a job may
 * post from its own thread while the test reads copies.
 */
#include "support/recording_window.h"

#include "job/progress.h"

namespace testing_support {

bool RecordingWindow::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t) {
  std::lock_guard lock(mutex_);
  PostedMessage posted{message, wParam, {}, 0, 0};
  if (message == WM_JOB_PROGRESS) {
    // The progress values live in globals that the next report overwrites, so they are copied
    // before ReleaseProgressWaiter lets the job go on.
    posted.statusText = g_statusText;
    posted.done = g_progressDone;
    posted.total = g_progressTotal;
  }
  messages_.push_back(std::move(posted));
  if (message == WM_JOB_PROGRESS) ReleaseProgressWaiter();
  return true;
}

int RecordingWindow::ShowMessageBox(std::u16string_view text, unsigned flags) {
  std::lock_guard lock(mutex_);
  boxes_.push_back({std::u16string(text), flags});
  return messageBoxAnswer;
}

bool RecordingWindow::ShowSaveDialog(const platform::SaveDialogOptions& options, std::u16string* chosenPath) {
  std::lock_guard lock(mutex_);
  saveDialogsShown.push_back(options);
  if (saveDialogAnswer.empty()) return false;
  *chosenPath = saveDialogAnswer;
  return true;
}

std::vector<PostedMessage> RecordingWindow::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<ShownBox> RecordingWindow::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::u16string RecordingWindow::LastStatus() const {
  std::lock_guard lock(mutex_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->message == WM_JOB_PROGRESS) return it->statusText;
  }
  // No progress message has been posted yet.
  return {};
}

}  // namespace testing_support
