// A card in a fresh temporary folder, made the current directory for the
// test's lifetime, as the tool expects when started from the card.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class TempCard {
 public:
  TempCard();
  ~TempCard();
  TempCard(const TempCard&) = delete;
  TempCard& operator=(const TempCard&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  // Writes `content` to `relative` (folders made as needed).
  void Write(const std::string& relative, const std::string& content) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// The tool's temporary files anywhere below `root` (what an interrupted or
// failed write would leave behind), as paths relative to `root`.
std::vector<std::string> ToolTemporariesBelow(const std::filesystem::path& root);

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& content);

}  // namespace testing_support
