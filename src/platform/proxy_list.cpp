/*
 * Picks a proxy from a settings string and decides which hosts go around it. Both functions cut
 * their list into entries with Split and take the first that fits; bypass patterns are then
 * compared by Matches.
 */
#include "platform/proxy_list.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {

namespace {

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    // Empty pieces are dropped, so "a; b" gives two parts although two separators stand between
    // them.
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// '*' matches any run of characters, the rest one for one, case ignored.
bool Matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The star first takes nothing, then one character more each time, until the rest fits: for
    // "*.b" and "a.b" it takes "a".
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (Matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && Lower(pattern.front()) == Lower(text.front()) && Matches(pattern.substr(1), text.substr(1));
}

}  // namespace

std::string ProxyFromList(std::string_view list, std::string_view scheme) {
  for (std::string_view entry : Split(list, "; ")) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string_view::npos) {
      if (entry.substr(0, equals) != scheme) continue;
      entry.remove_prefix(equals + 1);
    }
    if (entry.empty()) continue;
    // An entry that already names a scheme is returned as it stands.
    if (entry.find("://") == std::string_view::npos) return "http://" + std::string(entry);
    return std::string(entry);
  }
  return "";
}

bool HostBypassesProxy(std::string_view host, std::string_view bypassList) {
  for (std::string_view pattern : Split(bypassList, "; \t\r\n")) {
    if (pattern == "<local>") {
      // An IPv6 address has no dot either; its colons keep it from passing as a local name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    // A scheme or a port in the pattern does not change whom it names.
    if (const std::size_t scheme = pattern.find("://"); scheme != std::string_view::npos) {
      pattern.remove_prefix(scheme + 3);
    }
    // Only a lone colon marks a port: "host:80" becomes "host", while "::1" and "[::1]:80" are
    // left whole.
    if (const std::size_t colon = pattern.rfind(':');
        colon != std::string_view::npos && pattern.find(':') == colon && pattern.find(']') == std::string_view::npos) {
      pattern = pattern.substr(0, colon);
    }
    if (Matches(pattern, host)) return true;
  }
  return false;
}

}  // namespace platform
