// The controls of a dialog as the portable window logic drives them. Each
// host maps control IDs onto its own widgets.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class DialogControls {
 public:
  virtual ~DialogControls() = default;

  virtual bool HasControl(int controlId) const = 0;
  virtual std::u16string GetControlText(int controlId) const = 0;
  virtual void SetControlText(int controlId, std::u16string_view text) = 0;
  virtual int GetCheck(int controlId) const = 0;
  virtual void SetCheck(int controlId, int state) = 0;
  virtual void EnableControl(int controlId, bool enable) = 0;
  virtual void SetFocusTo(int controlId) = 0;
  virtual void SetTitle(std::u16string_view title) = 0;
  virtual void SetIcons() = 0;  // large and small application icon

  // Progress bar: range as PBM_SETRANGE takes it (16-bit bounds), position.
  virtual void SetProgressRange(int controlId, int minimum, int maximum) = 0;
  virtual void SetProgressPos(int controlId, int position) = 0;

  // Edit: caret to the end of the text and the caret scrolled into view.
  virtual void MoveCaretToEnd(int controlId) = 0;

  // Closes the dialog with `result`; the process ends with it.
  virtual void EndDialog(int result) = 0;
};

}  // namespace platform
