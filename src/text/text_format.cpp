/*
 * Copies the format in one pass and puts the arguments in strictly by order, moving on to the next
 * argument only when its type fits the placeholder.
 */
#include "text/text_format.h"


std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArgument> arguments) {
  std::u16string out;
  const FormatArgument* next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c != u'%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char16_t kind = format[i + 1];
    if (kind == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    const bool wantsText = kind == u's';
    const bool wantsNumber = kind == u'd';
    if ((wantsText || wantsNumber) && next != arguments.end()) {
      if (wantsText && std::holds_alternative<std::u16string_view>(*next)) {
        out += std::get<std::u16string_view>(*next);
        ++next, ++i;
        continue;
      }
      if (wantsNumber && std::holds_alternative<std::int64_t>(*next)) {
        for (char d : std::to_string(std::get<std::int64_t>(*next))) out.push_back(static_cast<char16_t>(d));
        ++next, ++i;
        continue;
      }
    }
    // Only the percent sign is copied here; the next pass copies the letter. The argument is not
    // used up: "%d %s" with one text gives "%d" and then the text.
    out.push_back(c);
  }
  return out;
}
