// A scratch folder of a fuzzer, made once at start and made the current
// directory: the tool's card, the server's catalog and log store live here.
#pragma once

#include <filesystem>
#include <string>

namespace fuzzing {

// Makes the folder (removed again at exit) and changes into it.
const std::filesystem::path& ScratchFolder();

void WriteFile(const std::filesystem::path& path, const std::string& content);

// Ends the fuzzer with a report when an invariant of the code under test
// does not hold.
[[noreturn]] void Violated(const char* what);

}  // namespace fuzzing

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzzing::Violated(#condition); \
  } while (0)
