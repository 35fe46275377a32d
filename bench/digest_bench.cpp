// Digests one file with ComputeFileDigest and prints the result the way
// md5sum does, so that run-digest can time the two side by side and check
// that they agree. With -n N the file is digested N times and the time of
// each pass goes to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "update/file_digest.h"

int main(int argc, char** argv) {
  int passes = 1;
  int arg = 1;
  if (argc == 4 && std::strcmp(argv[1], "-n") == 0) {
    passes = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc != arg + 1 || passes < 1) {
    std::fprintf(stderr, "usage: digest_bench [-n passes] FILE\n");
    return 2;
  }

  char* text = nullptr;
  for (int pass = 0; pass < passes; ++pass) {
    std::free(text);
    unsigned char digest[kDigestSize];
    const auto start = std::chrono::steady_clock::now();
    text = ComputeFileDigest(argv[arg], digest);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (text == nullptr) {
      std::fprintf(stderr, "digest_bench: cannot digest %s\n", argv[arg]);
      return 1;
    }
    if (passes > 1) std::fprintf(stderr, "pass %d: %.3f s\n", pass + 1, elapsed.count());
  }
  std::printf("%s  %s\n", text, argv[arg]);
  std::free(text);
  return 0;
}
