// application/x-www-form-urlencoded text: the update check's and the log
// requests' fields, and the query of any request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov_server {

// Appends the fields of `text` ("a=1&b=2") to `out`, decoded.
void ParseFormFields(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace jov_server
