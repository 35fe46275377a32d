// Conversions between the platform layer's texts and the wide strings of
// the Windows API. wchar_t and char16_t are both UTF-16 units on Windows.
#pragma once

#include <string>
#include <string_view>

#include "text/utf.h"

namespace platform {

inline std::wstring WideOf(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

inline std::wstring WideOfUtf8(std::string_view text) { return WideOf(Utf8ToUtf16(text)); }

inline std::u16string U16Of(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace platform
