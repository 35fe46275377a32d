// Texts a person gives the service that it prints again later (release
// names and notes): UTF-8 without control characters, so that none can
// move a terminal's cursor, change its title or hide a line. Texts stored
// before that check are escaped where they are printed for a person.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

// Valid UTF-8 holding no control character (C0, DEL or C1).
bool IsPlainText(std::string_view text);

// `text` with each control character written as \xNN (C1 ones as \u00NN)
// and each byte that is no part of valid UTF-8 as \xNN; the rest as it is.
std::string EscapedForTerminal(std::string_view text);

}  // namespace jov_server
