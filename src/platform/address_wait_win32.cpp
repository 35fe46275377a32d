// The atomic wait of mingw-w64's libstdc++ (GCC 12) can miss a notify and
// sleep for ever, so the system's own address wait is used instead.
#include <winsock2.h>
#include <windows.h>

#include "platform/address_wait.h"

namespace platform {

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t), "the flag is waited on in place");

void WaitWhileEquals(std::atomic<std::int32_t>& flag, std::int32_t value) {
  while (flag.load() == value) {
    // Returns at a wake, spuriously, or when the flag already differs.
    WaitOnAddress(&flag, &value, sizeof value, INFINITE);
  }
}

void WakeWaitersOn(std::atomic<std::int32_t>& flag) { WakeByAddressAll(&flag); }

}  // namespace platform
