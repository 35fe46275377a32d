/*
 * Walks each listed path component by component and returns the first problem found, in list
 * order. Each component is checked for its characters, ending and reserved names; then the path up
 * to that point is looked up, case-folded, among those seen in earlier entries. That map lives for
 * one call, so only entries passed together are compared.
 */
#include "update/card_names.h"

#include <cstring>
#include <map>
#include <string_view>

namespace {

std::string_view EntryPathOf(const UpdateListEntry& entry) {
  return std::string_view(entry.path, strnlen(entry.path, sizeof entry.path));
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}

bool IsReservedName(std::string_view component) {
  // The device names are reserved whatever follows a dot.
  const std::string base = Folded(component.substr(0, component.find('.')));
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
  for (std::string_view name : kNames) {
    if (base == name) return true;
  }
  // Only digits 1 to 9 count: "com1.txt" is reserved, "com0" and "com10" are not.
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

CardNameProblem ProblemOfComponent(std::string_view component) {
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::strchr("\"*:<>?|", c) != nullptr) return CardNameProblem::kRefusedCharacter;
  }
  // "." and ".." end in a dot but are path steps, not names, so they pass here.
  if (!component.empty() && (component.back() == '.' || component.back() == ' ') && component != "." &&
      component != "..") {
    return CardNameProblem::kTrailingDotOrSpace;
  }
  if (IsReservedName(component)) return CardNameProblem::kReservedName;
  return CardNameProblem::kNone;
}

}  // namespace

CardNameCheck FindNameTheCardCannotHold(const std::vector<UpdateListEntry>& entries) {
  // Case-folded path -> (path as listed, whether it is a file). Folders
  // spelled in another case are the same folder and collide with nothing;
  // a file collides with another file or a folder of its folded name.
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (const UpdateListEntry& entry : entries) {
    const std::string_view path = EntryPathOf(entry);
    std::size_t start = 0;
    // With <=, a path ending in a separator still gets a last, empty component.
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
      const CardNameProblem problem = ProblemOfComponent(path.substr(start, end - start));
      if (problem != CardNameProblem::kNone) return {problem, std::string(path)};
      const bool isFile = end == path.size();
      const std::string prefix(path.substr(0, end));
      const auto [at, added] = seen.try_emplace(Folded(prefix), prefix, isFile);
      // "Data\a" then "data\b" share a folder and pass; "Data\a" then "data\A" collide as files,
      // as do a file "Data" and a folder "data". The same file listed twice in one spelling
      // passes.
      if (!added && (isFile || at->second.second) && !(isFile && at->second.second && at->second.first == prefix)) {
        return {CardNameProblem::kCaseCollision, std::string(path)};
      }
      start = end + 1;
    }
  }
  return {};
}
