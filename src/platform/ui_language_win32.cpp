/*
 * Returns the language identifier Windows reports for the user, unchanged.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/ui_language.h"

namespace platform {

std::uint16_t UserDefaultUiLanguage() { return GetUserDefaultUILanguage(); }

}  // namespace platform
