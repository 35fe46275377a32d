// The console host: the main window's logic and jobs without a display.
// stdout follows the status log, each message box is one line on stderr,
// and a progress bar is drawn on stderr when it is a terminal, one line
// updated in place with the downloads' bytes and time left; otherwise
// those go to stderr as a "progress: " line every few seconds at most. The save
// dialog answers itself: the proposed name in the current directory, never
// replacing a file that is there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dialog_host.h"

namespace platform {

class ConsoleHost : public DialogHost, public WindowPort, public DialogControls {
 public:
  // `progressBar`: draw a bar on `err` while a job runs (a terminal).
  ConsoleHost(std::FILE* out, std::FILE* err, bool progressBar);

  int RunModal(DialogProcedure& procedure) override;

  // Ends the dialog after the next job that ends (the console has no
  // buttons to press afterwards).
  void CloseAfterJob(bool close) { closeAfterJob_ = close; }

  // WindowPort
  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  int ShowMessageBox(std::u16string_view text, unsigned flags) override;
  bool ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) override;

  // DialogControls
  bool HasControl(int controlId) const override;
  std::u16string GetControlText(int controlId) const override;
  void SetControlText(int controlId, std::u16string_view text) override;
  int GetCheck(int controlId) const override;
  void SetCheck(int controlId, int state) override;
  void EnableControl(int controlId, bool enable) override;
  void SetFocusTo(int controlId) override;
  void SetTitle(std::u16string_view title) override;
  void SetIcons() override;
  void SetProgressRange(int controlId, int minimum, int maximum) override;
  void SetProgressPos(int controlId, int position) override;
  void MoveCaretToEnd(int controlId) override;
  void EndDialog(int result) override;

  bool WarningShown() const { return warningShown_; }

  // How often, at most, a "progress: " line is written when there is no
  // terminal: a log of a long update stays readable (tests shorten it).
  void SetProgressLineInterval(std::chrono::milliseconds interval) { progressLineInterval_ = interval; }

 private:
  void Enqueue(std::function<void()> work);
  void RunOnWindowThread(const std::function<void()>& work);
  void PrintStatus(std::u16string_view text);
  void ClearProgressBar();
  void DrawProgressBar();
  void ShowTransferInfo(std::u16string_view text);

  std::FILE* out_;
  std::FILE* err_;
  bool progressBar_;
  bool closeAfterJob_ = false;
  DialogProcedure* procedure_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::thread::id windowThread_;
  bool ended_ = false;

  std::map<int, std::u16string> texts_;
  std::map<int, int> checks_;
  std::u16string printedStatus_;  // the status log as printed: the status control's text
  int progressMinimum_ = 0;
  int progressMaximum_ = 0;
  int progressPosition_ = 0;
  bool barDrawn_ = false;
  std::chrono::steady_clock::time_point lastProgressLine_;
  std::chrono::milliseconds progressLineInterval_ = std::chrono::seconds(5);
  bool warningShown_ = false;
};

}  // namespace platform
