// The names of the tool's temporary files, the same on every platform.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_write.h"
#include "platform/temporary_name.h"

namespace platform {

namespace {

constexpr std::string_view kPrefix = ".jovr-tmp-";
constexpr std::size_t kHexDigits = 16;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".NAME.jov-PID-N.tmp", the pattern of earlier versions.
bool IsEarlierTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const std::size_t marker = name.rfind(".jov-");
  if (marker == std::string_view::npos || marker < 2) return false;
  const std::string_view numbers = name.substr(marker + 5);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && AllDecimal(numbers.substr(0, dash)) && AllDecimal(numbers.substr(dash + 1));
}

}  // namespace

std::string NewTemporaryName(std::uint32_t processId) {
  // The process and a counter make the name unique on the card; nothing
  // else but the tool names a file like this.
  static std::atomic<std::uint32_t> counter{0};
  const std::uint64_t value = (std::uint64_t{processId} << 32) | counter.fetch_add(1);
  std::string name(kPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(value >> shift) & 0xF];
  return name;
}

bool IsToolTemporaryName(std::string_view name, bool inCardRoot) {
  if (inCardRoot && (name == "ver.dat.tmp" || name == "pass.ini.tmp")) return true;
  if (name.size() == kPrefix.size() + kHexDigits && name.starts_with(kPrefix)) {
    return std::all_of(name.begin() + kPrefix.size(), name.end(), IsHexDigit);
  }
  return IsEarlierTemporaryName(name);
}

}  // namespace platform
