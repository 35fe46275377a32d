// A stand-in for the main window: records what a job posts and shows, and
// plays the window's side of the progress hand-shake at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_port.h"

namespace testing_support {

struct PostedMessage {
  std::uint32_t message;
  std::uintptr_t wParam;
  // The progress values as the window would have shown them.
  std::u16string statusText;
  std::int32_t done;
  std::int32_t total;
};

struct ShownBox {
  std::u16string text;
  unsigned flags;
};

class RecordingWindow : public platform::WindowPort {
 public:
  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  int ShowMessageBox(std::u16string_view text, unsigned flags) override;
  bool ShowSaveDialog(const platform::SaveDialogOptions& options, std::u16string* chosenPath) override;

  std::vector<PostedMessage> Messages() const;
  std::vector<ShownBox> Boxes() const;
  // The status text of the last progress message.
  std::u16string LastStatus() const;

  // Answer of the save dialog: a path, or empty to cancel.
  std::u16string saveDialogAnswer;
  std::vector<platform::SaveDialogOptions> saveDialogsShown;
  int messageBoxAnswer = 1;  // IDOK

 private:
  mutable std::mutex mutex_;
  std::vector<PostedMessage> messages_;
  std::vector<ShownBox> boxes_;
};

}  // namespace testing_support
