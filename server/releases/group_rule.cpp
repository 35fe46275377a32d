/*
 * Parses a group's rule into terms and tests a device against them: every term must hold, and a
 * term holds when one of its values equals the device's.
 */
#include "server/releases/group_rule.h"

#include <algorithm>

namespace jov_server {

bool IsTagWord(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  // Space, "=" and "|" are not in the set, so the separators of a rule can never be part of a name
  // or value.
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/+@").find(c) != std::string_view::npos;
  });
}

std::optional<std::vector<GroupTerm>> ParseGroupRule(std::string_view text, std::string& error) {
  std::vector<GroupTerm> rule;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    // In "model=JOV-R2 customer=acme|globex" the first term ends at 12 and splits at 5; min turns
    // a missing last space into the text's end.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view term = text.substr(at, end - at);
    at = end;
    const std::size_t equals = term.find('=');
    if (equals == std::string_view::npos || !IsTagWord(term.substr(0, equals))) {
      error = "\"" + std::string(term) + "\" is not NAME=VALUE[|VALUE...]";
      return std::nullopt;
    }
    GroupTerm parsed{std::string(term.substr(0, equals)), {}};
    std::string_view values = term.substr(equals + 1);
    for (;;) {
      const std::size_t bar = values.find('|');
      const std::string_view value = values.substr(0, bar);
      // Catches "a=", "a=b|" and "a=b=c" alike: the first two leave an empty value, the last one a
      // value with "=" in it.
      if (!IsTagWord(value)) {
        error = "\"" + std::string(term) + "\": \"" + std::string(value) + "\" is not a tag value";
        return std::nullopt;
      }
      parsed.values.emplace_back(value);
      if (bar == std::string_view::npos) break;
      values.remove_prefix(bar + 1);
    }
    rule.push_back(std::move(parsed));
  }
  return rule;
}

bool RuleHolds(const std::vector<GroupTerm>& rule, std::string_view serial,
               const std::vector<std::pair<std::string, std::string>>& tags) {
  return std::all_of(rule.begin(), rule.end(), [&](const GroupTerm& term) {
    std::optional<std::string_view> value;
    if (term.name == "serial") {
      value = serial;
    } else {
      for (const auto& [name, tagValue] : tags) {
        // With no break, the last of several tags of one name counts; a missing tag leaves no
        // value, and the term fails.
        if (name == term.name) value = tagValue;
      }
    }
    return value && std::find(term.values.begin(), term.values.end(), *value) != term.values.end();
  });
}

}  // namespace jov_server
