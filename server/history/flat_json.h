// JSON objects of one level, of texts and whole numbers only: the lines of
// the audit archive, written and read back exactly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace jov_server {

struct FlatObject {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::int64_t> numbers;
};

// `text` (UTF-8) quoted as a JSON string: '"', '\' and control characters
// escaped, everything else as it is.
std::string JsonQuoted(std::string_view text);

// False when `line` is not one object of such members (nested values,
// true, false, null, fractions, a name twice, text after it).
bool ParseFlatObject(std::string_view line, FlatObject& object);

}  // namespace jov_server
