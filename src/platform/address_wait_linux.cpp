#include "platform/address_wait.h"

namespace platform {

void WaitWhileEquals(std::atomic<std::int32_t>& flag, std::int32_t value) {
  while (flag.load() == value) flag.wait(value);
}

void WakeWaitersOn(std::atomic<std::int32_t>& flag) { flag.notify_all(); }

}  // namespace platform
