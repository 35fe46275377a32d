// Percent-encoding of URL parts, both ways: the forms and queries of
// requests, the names in the addresses handed out, the password in a
// database URL.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

// "%41" becomes "A", and "+" a space when `plusIsSpace` (form fields); a
// "%" not followed by two hex digits stays as it is.
std::string PercentDecoded(std::string_view text, bool plusIsSpace);

// Unreserved characters (and "/" when `keepSlash`) as they are, every
// other byte as "%" and two uppercase hex digits.
std::string PercentEncoded(std::string_view text, bool keepSlash);

}  // namespace jov_server
