// The user's interface language as a Windows language identifier
// (1041 Japanese, 1033 English (United States), ...).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint16_t kLangJapanese = 1041;
inline constexpr std::uint16_t kLangEnglishUs = 1033;

std::uint16_t UserDefaultUiLanguage();

}  // namespace platform
