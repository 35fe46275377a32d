/*
 * Turns list paths into the host's form and tests them for forms that could lead outside the
 * card's folder. The conversions do not run that test themselves.
 */
#include "update/card_path.h"

#include <algorithm>

std::string CardPath(std::string_view listPath) {
  std::string path(listPath);
#ifndef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

std::filesystem::path CardFilePath(std::string_view listPath) {
  const std::string utf8 = CardPath(listPath);
  // The u8string makes the path read as UTF-8, whatever the system's narrow encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool IsSafeListPath(std::string_view listPath) {
  if (listPath.empty()) return false;
  if (listPath.front() == '\\' || listPath.front() == '/') return false;
  if (listPath.find(':') != std::string_view::npos) return false;

  // Either separator ends a component: "/" is one on every platform.
  std::size_t start = 0;
  while (start <= listPath.size()) {
    const std::size_t end = std::min(listPath.find_first_of("\\/", start), listPath.size());
    // Only a whole component counts: "a\..\b" is refused, "a..b" passes.
    if (listPath.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}
