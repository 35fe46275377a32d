/*
 * Gives a fuzzer one scratch folder per process, made on the first call and used as the current
 * directory, so that relative paths land in it.
 */
#include "fuzz_card.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fuzzing {

namespace {

std::filesystem::path g_scratch;

// Runs at exit, so errors are swallowed instead of thrown. It leaves the folder before deleting
// it.
void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace

const std::filesystem::path& ScratchFolder() {
  if (g_scratch.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jov-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    g_scratch = pattern;
    std::filesystem::current_path(g_scratch);
    std::atexit(RemoveScratch);
  }
  return g_scratch;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace fuzzing
