/*
 * Splits form text at each '&', then at the first '=', and appends the decoded pairs in order,
 * duplicates included.
 */
#include "server/http/form_fields.h"

#include "server/common/percent_encoding.h"

namespace jov_server {

void ParseFormFields(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(start, end - start);
    if (!field.empty()) {
      // Split before decoding, so an encoded '&' or '=' stays within its field; "a=b=c" gives "a"
      // and "b=c", a bare "a" an empty value.
      const std::size_t equals = field.find('=');
      const std::string_view key = field.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
      out.emplace_back(PercentDecoded(key, true), PercentDecoded(value, true));
    }
    start = end + 1;
  }
}

}  // namespace jov_server
