// Fills the "%s" and "%d" placeholders of catalogue texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

using FormatArgument = std::variant<std::u16string_view, std::int64_t>;

// Each "%s" takes the next text argument, each "%d" the next number in
// signed decimal, "%%" is a percent sign; a placeholder without a matching
// argument stays as it is.
std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArgument> arguments);

inline std::u16string FormatText(std::u16string_view format, std::int64_t number) {
  return FormatText(format, {FormatArgument(number)});
}

inline std::u16string FormatText(std::u16string_view format, std::u16string_view text) {
  return FormatText(format, {FormatArgument(text)});
}
