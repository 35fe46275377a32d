// The server's reply to the manual query, as any server or a man in the
// middle may send it: the check must never read past the reply, and the
// name proposed to the save dialog must fit its buffer of wide characters
// with the NUL, be whole UTF-16 and survive the trip back to UTF-8.
//
// The bytes are the reply. They sit in a buffer of exactly their size, so
// a read past the reply's end is an ASan report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_card.h"
#include "manual/manual_name.h"
#include "manual/manual_reply.h"
#include "text/utf.h"

namespace {

// No lone surrogate: a name the dialog or the file system could not take.
bool IsWholeUtf16(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool IsPlainAscii(std::string_view text) {
  for (const char c : text) {
    if (c <= 0 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  const char* reply = reinterpret_cast<const char*>(data);
  const auto length = static_cast<std::int32_t>(size);

  const bool accepted = IsManualReply(reply, length);
  constexpr std::string_view kPrefix = "PDF AT: http://";
  FUZZ_CHECK(accepted == (size >= kPrefix.size() && std::string_view(reply, kPrefix.size()) == kPrefix));

  // The job takes the name of accepted replies only; any reply must be safe.
  const std::u16string name = DefaultManualName(reply, length);
  FUZZ_CHECK(name.size() < kManualNameCapacity);  // room left for the NUL
  FUZZ_CHECK(name.find(u'\0') == std::u16string::npos);
  FUZZ_CHECK(IsWholeUtf16(name));
  FUZZ_CHECK(Utf8ToUtf16(Utf16ToUtf8(name)) == name);

  // A last segment of three or more plain characters is the name itself.
  const std::string_view text(reply, size);
  const std::size_t slash = text.rfind('/');
  if (slash != std::string_view::npos && slash + 4 <= size) {
    const std::string_view segment = text.substr(slash + 1);
    if (segment.size() < kManualNameCapacity && IsPlainAscii(segment)) {
      FUZZ_CHECK(name == Utf8ToUtf16(segment));
    }
  }
  return 0;
}
