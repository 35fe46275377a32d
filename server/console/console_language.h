// Which language a console page speaks: the reader's own choice, kept in a
// cookie, or else the browser's Accept-Language.
#pragma once

#include <optional>
#include <string_view>

#include "server/console/console_text.h"

namespace jov_server {

inline constexpr const char* kLanguageCookieName = "jov_console_language";

// "en" or "ja" (any case); none for anything else.
std::optional<ConsoleLanguage> LanguageOfCode(std::string_view code);

// The language the browser ranks first among those the console speaks, by
// q-value (the earlier on a tie); "*" stands for English. English when the
// header names neither or cannot be read.
ConsoleLanguage LanguageOfAcceptLanguage(std::string_view header);

// The cookie's choice when it holds a known code, else the header's.
ConsoleLanguage ConsoleLanguageOf(std::string_view cookieValue, std::string_view acceptLanguage);

}  // namespace jov_server
