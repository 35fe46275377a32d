/*
 * Finds the running executable through /proc/self/exe and cuts the path to the caller's capacity.
 */
#include "platform/module_path.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "text/utf.h"

namespace platform {

namespace {

std::string ReadSelfLink() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::u16string ExecutablePathWide(std::size_t capacity) {
  return Utf8ToUtf16Bounded(ReadSelfLink(), capacity);
}

std::string ExecutablePathUtf8(std::size_t capacity) {
  std::string path = ReadSelfLink();
  if (capacity == 0) return {};
  // One place is kept for a terminator: capacity 5 leaves 4 bytes.
  if (path.size() > capacity - 1) path.resize(capacity - 1);
  return path;
}

}  // namespace platform
