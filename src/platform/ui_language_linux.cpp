#include "platform/ui_language.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace platform {

// The locale variables in the order the C library gives them precedence.
std::uint16_t UserDefaultUiLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return std::strncmp(value, "ja", 2) == 0 ? kLangJapanese : kLangEnglishUs;
    }
  }
  return kLangEnglishUs;
}

}  // namespace platform
