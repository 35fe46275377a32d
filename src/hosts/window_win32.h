// The Windows host: the main window as the real dialog of resource 102,
// run modally with DialogBoxParamW. Jobs reach it with PostMessageW and
// show their message boxes and the save dialog from their own thread,
// owned by it, as the system does it for any window.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "platform/dialog_host.h"

namespace platform {

class Win32MainWindow : public WindowPort, public DialogControls {
 public:
  explicit Win32MainWindow(DialogProcedure& procedure);

  // Runs the dialog until it ends; returns its result.
  INT_PTR Run();

  // WindowPort: safe from any thread.
  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  int ShowMessageBox(std::u16string_view text, unsigned flags) override;
  bool ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) override;

  // DialogControls: window thread only.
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

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool PaintMinimised();

  DialogProcedure& procedure_;
  HICON icon_;
  int focusBeforeDisable_ = 0;  // the control that had the focus when a job began
  std::atomic<HWND> window_{nullptr};
};

class Win32DialogHost : public DialogHost {
 public:
  int RunModal(DialogProcedure& procedure) override;
};

}  // namespace platform
