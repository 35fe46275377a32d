// Which published files the tool tests against its local manifest instead
// of the list's own size and digest (the entry's useManifest byte): files
// that the device itself changes on the card, so that only a new revision
// makes the tool download them again.
//
// The rules file holds one pattern per line; blank lines and lines that
// start with "#" are ignored. Patterns are matched against the path below
// the catalog folder with "/" between folders ("\" in a pattern counts as
// "/"): "*" matches within one folder or file name, "**" across folders,
// "?" one character.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

class ManifestRules {
 public:
  ManifestRules() = default;
  explicit ManifestRules(std::vector<std::string> patterns);

  // Reads a rules file; false with a message when it cannot be read.
  static bool Load(const std::filesystem::path& file, ManifestRules& rules, std::string& error);

  bool UseManifest(std::string_view relativePath) const;

 private:
  std::vector<std::string> patterns_;
};

bool GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace jov_server
