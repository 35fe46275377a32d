// Message box flags and answers, with the values of the Windows API.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_TYPEMASK = 0x0F;
inline constexpr unsigned MB_ICONMASK = 0xF0;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
#endif

namespace platform {

enum class MessageBoxIcon { kWarning, kInformation, kQuestion, kError };

// The icon a box actually carries: a box whose flags name no icon gets the
// warning icon when it is an OK box and the question icon when it asks
// yes or no.
inline MessageBoxIcon EffectiveIcon(unsigned flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONINFORMATION: return MessageBoxIcon::kInformation;
    case MB_ICONQUESTION: return MessageBoxIcon::kQuestion;
    case MB_ICONWARNING: return MessageBoxIcon::kWarning;
    case MB_ICONERROR: return MessageBoxIcon::kError;
    default:
      return (flags & MB_TYPEMASK) == MB_YESNO ? MessageBoxIcon::kQuestion : MessageBoxIcon::kWarning;
  }
}

inline bool AsksYesNo(unsigned flags) { return (flags & MB_TYPEMASK) == MB_YESNO; }

}  // namespace platform
