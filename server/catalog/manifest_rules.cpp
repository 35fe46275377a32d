/*
 * Decides by glob patterns whether a path is to be tested against the manifest. Load turns a rules
 * file into a pattern list, the constructor brings its separators to "/", and UseManifest tries
 * the patterns in order until GlobMatch accepts one. Only patterns are converted, so the caller's
 * path must already use "/".
 */
#include "server/catalog/manifest_rules.h"

#include <fstream>

namespace jov_server {

bool GlobMatch(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  // Tested before the single "*", which would otherwise take both stars and stop at the first "/".
  if (pattern.substr(0, 2) == "**") {
    std::string_view rest = pattern.substr(2);
    // "**/" also matches no folder at all.
    if (!rest.empty() && rest.front() == '/' && GlobMatch(rest.substr(1), path)) return true;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (GlobMatch(rest, path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (GlobMatch(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pattern.front() == '?' ? path.front() == '/' : pattern.front() != path.front()) return false;
  return GlobMatch(pattern.substr(1), path.substr(1));
}

ManifestRules::ManifestRules(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  for (std::string& pattern : patterns_) {
    for (char& c : pattern) {
      if (c == '\\') c = '/';
    }
  }
}

bool ManifestRules::Load(const std::filesystem::path& file, ManifestRules& rules, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read the rules file " + file.string();
    return false;
  }
  std::vector<std::string> patterns;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    patterns.push_back(line.substr(first));
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() tells them
  // apart.
  if (in.bad()) {
    error = "cannot read the rules file " + file.string();
    return false;
  }
  // Assigned only after the whole file was read, so a failed load leaves the caller's rules as
  // they were.
  rules = ManifestRules(std::move(patterns));
  return true;
}

bool ManifestRules::UseManifest(std::string_view relativePath) const {
  for (const std::string& pattern : patterns_) {
    if (GlobMatch(pattern, relativePath)) return true;
  }
  return false;
}

}  // namespace jov_server
