/*
 * Gives a test its own folder as the current directory and removes it afterwards, with helpers to
 * write, read and search files there. The current directory belongs to the whole process, so cards
 * that overlap must be destroyed in reverse order of their making, or a wrong directory is
 * restored. Paths below the card are given as UTF-8 and joined to root_; an absolute one would
 * replace root_ instead.
 */
#include "support/temp_card.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/file_write.h"

namespace testing_support {

namespace {

std::filesystem::path MakeTemporaryFolder() {
#ifdef _WIN32
  // No mkdtemp: a random name that create_directory makes only when it is new.
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = std::filesystem::temp_directory_path() / ("jov-card-" + std::to_string(random()));
    // create_directory returns false for a folder that already exists, and then another name is
    // tried.
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("cannot make a temporary card");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "jov-card-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary card");
  return pattern;
#endif
}

// Names in the tests are UTF-8; Windows would read a narrow path in its
// ANSI code page.
std::filesystem::path FromUtf8(const std::string& relative) {
  return std::filesystem::path(std::u8string(relative.begin(), relative.end()));
}

}  // namespace

TempCard::TempCard() : previous_(std::filesystem::current_path()) {
  root_ = MakeTemporaryFolder();
  std::filesystem::current_path(root_);
}

TempCard::~TempCard() {
  std::error_code ignored;
  // Leaves the folder before deleting it, as Windows does not remove a current directory. The
  // error_code overloads keep a failure here from throwing out of the destructor.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(root_, ignored);
}

void TempCard::Write(const std::string& relative, const std::string& content) const {
  WriteFileBytes(root_ / FromUtf8(relative), content);
}

std::string TempCard::Read(const std::string& relative) const { return ReadFileBytes(root_ / FromUtf8(relative)); }

bool TempCard::Exists(const std::string& relative) const { return std::filesystem::exists(root_ / FromUtf8(relative)); }

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // For an empty file this sets only the failbit of content, and the result is still an empty
  // string.
  content << in.rdbuf();
  return content.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> ToolTemporariesBelow(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Compared as written, so root must come without a trailing separator: "card/a.tmp" has the
    // parent "card", which does not equal "card/".
    const bool inRoot = entry.path().parent_path() == root;
    if (platform::IsToolTemporaryName(entry.path().filename().string(), inRoot)) {
      found.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  return found;
}

}  // namespace testing_support
