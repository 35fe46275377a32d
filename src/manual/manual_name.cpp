/*
 * Turns the tail of a server reply into a proposed file name, trimming raw bytes first and
 * converting last.
 */
#include "manual/manual_name.h"

#include <cstring>
#include <string_view>

#include "text/utf.h"

std::u16string DefaultManualName(const char* reply, std::int32_t length) {
  std::size_t start = 0;
  // A length under four starts i below zero, so the loop is skipped and start stays 0.
  for (std::int32_t i = length - 4; i >= 0; --i) {
    if (reply[i] == '/') {
      start = static_cast<std::size_t>(i) + 1;
      break;
    }
  }
  std::string_view name(reply + start, static_cast<std::size_t>(length) - start);
  // The dialog is handed a NUL-terminated name: it ends at the first NUL.
  if (const void* nul = name.empty() ? nullptr : std::memchr(name.data(), 0, name.size())) {
    name = name.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - name.data()));
  }
  return Utf8ToUtf16Bounded(name, kManualNameCapacity);
}
