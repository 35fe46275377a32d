// Text for the HTML pages: every value from the database or a device is
// escaped, so none of it can be read as markup.
#pragma once

#include <string>
#include <string_view>

namespace jov_server {

std::string Html(std::string_view text);
// A table cell holding `text`.
std::string Cell(const std::string& text);

}  // namespace jov_server
