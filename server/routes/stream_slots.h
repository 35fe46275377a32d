// How many replies of one kind may stream at once on this instance (the
// audit exports, the log archives): each holds a slot from its first byte
// to its last, or until its connection ends; past the number, the next is
// told to come back later. So exports read by slow clients cannot take
// the threads, the database or the disk from the update checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace jov_server {

class StreamSlots {
 public:
  explicit StreamSlots(std::size_t most) : most_(most) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  // A slot, given back when the last copy of the handle is dropped; none
  // when every slot is taken. The slots outlive every handle.
  std::shared_ptr<void> Take() {
    if (taken_.fetch_add(1) >= most_) {
      taken_.fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<void>(this, [](StreamSlots* slots) { slots->taken_.fetch_sub(1); });
  }

  std::size_t Most() const { return most_; }

 private:
  const std::size_t most_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace jov_server
