// A window port whose posted messages wait in a queue until the test, as
// the window thread, delivers them to the dialog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog_host.h"

class PumpedWindow : public platform::WindowPort {
 public:
  struct Message {
    std::uint32_t message;
    std::uintptr_t wParam;
  };

  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t) override {
    // Notified under the lock: the test may destroy this window as soon as
    // it has seen the last message.
    std::lock_guard lock(mutex_);
    queue_.push_back({message, wParam});
    wake_.notify_all();
    return true;
  }
  int ShowMessageBox(std::u16string_view text, unsigned flags) override {
    std::lock_guard lock(mutex_);
    boxes.push_back({std::u16string(text), flags});
    return 1;
  }
  bool ShowSaveDialog(const platform::SaveDialogOptions&, std::u16string*) override { return false; }

  // Delivers messages to `procedure` until `last` has been delivered.
  // Returns the messages delivered, in order.
  std::vector<Message> PumpUntil(platform::DialogProcedure& procedure, std::uint32_t last) {
    std::vector<Message> delivered;
    for (;;) {
      Message next;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); })) return delivered;
        next = queue_.front();
        queue_.pop_front();
      }
      procedure.OnMessage(next.message, next.wParam, 0);
      delivered.push_back(next);
      if (next.message == last) return delivered;
    }
  }

  std::vector<std::pair<std::u16string, unsigned>> boxes;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
};
