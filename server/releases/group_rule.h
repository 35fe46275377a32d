// Which devices a group holds: a rule over the tags the maker set on
// them. "model=JOV-R2 customer=acme|globex" holds the devices whose tag
// model is JOV-R2 and whose tag customer is acme or globex; the name
// "serial" stands for the device's serial ("serial=JOV-1|JOV-2" lists
// devices). An empty rule holds every device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov_server {

struct GroupTerm {
  std::string name;
  std::vector<std::string> values;  // any of them
};

// None with `error` set when the text is not a rule.
std::optional<std::vector<GroupTerm>> ParseGroupRule(std::string_view text, std::string& error);

bool RuleHolds(const std::vector<GroupTerm>& rule, std::string_view serial,
               const std::vector<std::pair<std::string, std::string>>& tags);

// A tag's name or value as the rules can name it: letters, digits, and
// "-", "_", ".", ":", "/", "+", "@", at most 64 bytes.
bool IsTagWord(std::string_view word);

}  // namespace jov_server
