// UTF-8 <-> UTF-16 conversion. Texts the user sees are UTF-16; texts
// exchanged with files on the card and with the server are UTF-8. Every
// conversion of the program goes through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Invalid sequences become U+FFFD, as the Windows converters do.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Conversion into a fixed-size buffer of `capacity` units, terminating NUL
// included: the result holds at most capacity - 1 units and is never cut in
// the middle of a character.
std::u16string Utf8ToUtf16Bounded(std::string_view utf8, std::size_t capacity);
std::string Utf16ToUtf8Bounded(std::u16string_view utf16, std::size_t capacity);

// Text up to the first NUL of a fixed-size field.
std::string_view CStringField(const char* field, std::size_t width);
