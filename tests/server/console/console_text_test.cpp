// The console's catalogue: every text in both languages with the same
// placeholders, and times as each language's reader writes them.
#include "server/console/console_text.h"

#include <gtest/gtest.h>

namespace {

using namespace jov_server;

TEST(ConsoleTextTest, EveryTextIsInBothLanguagesWithTheSamePlaceholders) {
  // kCount stands after the last text, so the loop covers a newly added id without a change here,
  // as long as the ids run from 0 without gaps.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(ConsoleTextId::kCount); ++i) {
    const auto id = static_cast<ConsoleTextId>(i);
    const std::string_view english = ConsoleText(ConsoleLanguage::kEnglish, id);
    const std::string_view japanese = ConsoleText(ConsoleLanguage::kJapanese, id);
    EXPECT_FALSE(english.empty()) << "text " << i << " has no English";
    EXPECT_FALSE(japanese.empty()) << "text " << i << " has no Japanese";
    EXPECT_EQ(PlaceholdersOf(english), PlaceholdersOf(japanese)) << english << " / " << japanese;
  }
}

TEST(ConsoleTextTest, PlaceholdersTakeTheirArgumentsWhereverTheLanguagePutsThem) {
  // Placeholders count from 1. Filling is a single pass, so braces inside an argument stay as they
  // are, and a placeholder without an argument, or braces without a number, are left in the text.
  const struct {
    const char* format;
    std::vector<std::string> arguments;
    const char* filled;
  } cases[] = {
      {"{1} devices, page {2} of {3}", {"7", "1", "2"}, "7 devices, page 1 of 2"},
      {"デバイス {1} 台（{2} / {3} ページ）", {"7", "1", "2"}, "デバイス 7 台（1 / 2 ページ）"},
      {"{2} before {1}", {"a", "b"}, "b before a"},
      {"an argument is not read again: {1}", {"{1}{2}"}, "an argument is not read again: {1}{2}"},
      {"{3} has no argument", {"a"}, "{3} has no argument"},
      {"{ {x} {", {"a"}, "{ {x} {"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillPlaceholders(c.format, c.arguments), c.filled) << c.format;
}

TEST(ConsoleTextTest, TimesAreWrittenAsTheReaderDoesInUtc) {
  constexpr std::int64_t kDecember18 = 1797572340;  // 2026-12-18 05:39:00 UTC
  EXPECT_EQ(ReaderTime(ConsoleLanguage::kEnglish, kDecember18), "2026-12-18 05:39:00Z");
  EXPECT_EQ(ReaderTime(ConsoleLanguage::kJapanese, kDecember18), "2026年12月18日 05:39 UTC");
  // One hour into 2026. The Japanese form writes month and day without leading zeros but keeps
  // them in the hour, and it leaves out the seconds.
  EXPECT_EQ(ReaderTime(ConsoleLanguage::kJapanese, 1767229200), "2026年1月1日 01:00 UTC");
  // Zero means no time is known, so it gives a dash and not a date in 1970.
  EXPECT_EQ(ReaderTime(ConsoleLanguage::kJapanese, 0), "-");
}

}  // namespace
