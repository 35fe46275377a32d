// The login of the last successful update, kept on the card in "pass.ini"
// next to the executable so that the main window can fill it in at the
// next start. The password is stored protected for the user at this
// computer; the clear-text password line of older files is still read.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char16_t* kCredentialsFileName = u"pass.ini";

// Reads "pass.ini" in the current directory. False when it cannot be
// opened; otherwise true, with `serial` and `password` changed only where
// the file holds a usable value (a protected password that cannot be
// turned back leaves `password` as it was). Shows nothing.
bool ReadCredentialsFile(std::u16string* serial, std::u16string* password);

// Replaces "pass.ini" in the current directory with the serial line and,
// when the password can be protected, the protected password line. The
// old file stays whole when the new one cannot be written. Shows nothing.
void SaveCredentials(std::u16string_view serial, std::u16string_view password);
