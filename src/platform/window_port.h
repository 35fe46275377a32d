// The window as the core sees it: the one channel through which jobs reach
// the user. Each host (the Qt window, the console host, the Win32 dialog,
// the tests) implements it for its main window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/message_box_flags.h"

// Private messages of the main window, 0x101 to 0x103 above WM_USER (0x400).
inline constexpr std::uint32_t WM_JOB_DONE = 0x501;
inline constexpr std::uint32_t WM_JOB_PROGRESS = 0x502;
inline constexpr std::uint32_t WM_CLIENT_RESTART = 0x503;

namespace platform {

// What the system's "Save As" dialog is asked to show.
struct SaveDialogOptions {
  std::u16string initialName;   // proposed file name
  std::u16string filterName;    // e.g. "PDF Document (*.pdf)"
  std::u16string filterPattern; // e.g. "*.pdf"
  bool overwritePrompt = true;  // ask before an existing file is replaced
  bool keepCurrentDirectory = true;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Queues a message for the window thread and returns at once. Messages
  // are handled in the order they were posted. Safe from any thread.
  // Returns false when the window is gone.
  virtual bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;

  // Shows a message box owned by the window and blocks the calling thread
  // until the user has dismissed it. Returns IDOK, IDYES or IDNO.
  virtual int ShowMessageBox(std::u16string_view text, unsigned flags) = 0;

  // Shows the save dialog and blocks until the user has answered. Returns
  // true with the chosen full path, or false when the user cancelled.
  virtual bool ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) = 0;
};

using WindowHandle = WindowPort*;

inline bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam = 0) {
  return window != nullptr && window->Post(message, wParam, lParam);
}

inline int ShowMessageBox(WindowHandle owner, std::u16string_view text, unsigned flags) {
  return owner != nullptr ? owner->ShowMessageBox(text, flags) : IDOK;
}

}  // namespace platform
