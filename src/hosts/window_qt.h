// The desktop host: the main window as a Qt dialog laid out from the
// dialog template's dialog units.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "platform/dialog_host.h"

class QPlainTextEdit;

namespace platform {

class QtMainWindow : public QDialog, public WindowPort, public DialogControls {
 public:
  explicit QtMainWindow(DialogProcedure& procedure);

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

  QWidget* Control(int controlId) const;

 protected:
  void reject() override;  // Escape
  void closeEvent(QCloseEvent* event) override;
  // Paces repaints (see kRepaintInterval in the .cpp).
  bool event(QEvent* event) override;

 private:
  void BuildControls();
  void RunOnWindowThread(const std::function<void()>& work);
  void SetStatusText(std::u16string_view text);

  DialogProcedure& procedure_;
  std::map<int, QWidget*> controls_;
  std::atomic<bool> closed_{false};
  int progressMinimum_ = 0;
  int progressMaximum_ = 100;
  std::u16string shownStatus_;  // the status text as last shown, display form
  bool statusEditedByUser_ = false;
  bool settingStatus_ = false;
  QElapsedTimer sinceRepaint_;
  QTimer deferredRepaint_;
};

// Runs the main window on a desktop. A QApplication must exist.
class QtDialogHost : public DialogHost {
 public:
  int RunModal(DialogProcedure& procedure) override;
};

}  // namespace platform
