// What a window host drives: the portable logic of a modal dialog. A host
// (the Qt window, the console host, the Win32 dialog) creates the controls,
// hands them to the procedure, delivers its commands and posted messages on
// the window thread, and runs until the procedure ends the dialog.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dialog_controls.h"
#include "platform/window_port.h"

namespace platform {

class DialogProcedure {
 public:
  virtual ~DialogProcedure() = default;

  // Called once, before initialisation, with the host's controls and the
  // handle that jobs post to.
  virtual void Attach(DialogControls* controls, WindowHandle window) = 0;

  // WM_INITDIALOG. The window is shown after it returns.
  virtual void OnInitDialog() = 0;

  // A button or key command: a control ID, IDOK or IDCANCEL.
  virtual void OnCommand(int commandId) = 0;

  // A posted private message, in the order it was posted.
  virtual void OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

// Runs a dialog modally: attaches the controls, initialises, shows the
// window and delivers events until the procedure ends the dialog. Returns
// the host's exit status for the process.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual int RunModal(DialogProcedure& procedure) = 0;
};

// The title of message boxes: the executable's file name without extension.
std::u16string MessageBoxTitle();

}  // namespace platform
