// The record handed to a job thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/window_port.h"

inline constexpr int kExePathCapacity = 255;

struct UpdateJob {
  // First field: the transfer's progress callback reads the window from the
  // start of the record it is given.
  platform::WindowHandle window = nullptr;
  std::u16string serial;
  std::u16string password;
  char16_t exePath[kExePathCapacity] = {};  // NUL-terminated within the array
  std::int32_t notify = 0;
  std::int32_t batch = 0;
};

static_assert(std::is_standard_layout_v<UpdateJob>, "the window must be reachable from the record's start");
