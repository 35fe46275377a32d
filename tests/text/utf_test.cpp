/*
 * Checks conversion between UTF-8 and UTF-16, both free and bounded by a capacity, and the reading
 * of fixed-width character fields.
 */
#include <gtest/gtest.h>

#include "text/utf.h"

namespace {

TEST(UtfTest, RoundTripsEveryPlane) {
  // One character each of 1, 2, 3 and 4 bytes: 10 bytes against 5 UTF-16 units, as the last needs
  // a surrogate pair.
  const std::string utf8 = "a\xC3\xA9\xE3\x83\x87\xF0\x9F\x98\x80";  // a, é, デ, U+1F600
  const std::u16string utf16 = u"a\u00e9\u30c7\U0001F600";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
}

TEST(UtfTest, MalformedInputBecomesReplacement) {
  // The literal is split because b is a hex digit and would join the \xFF escape.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xE3\x83"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong NUL
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(UtfTest, BoundedConversionsNeverSplitACharacter) {
  // Capacity counts the terminating NUL.
  EXPECT_EQ(Utf8ToUtf16Bounded("abcdef", 4), u"abc");
  EXPECT_EQ(Utf8ToUtf16Bounded("ab\xF0\x9F\x98\x80", 4), u"ab");  // the pair would not fit
  EXPECT_EQ(Utf16ToUtf8Bounded(u"a\u30c7", 4), "a");              // 3 bytes would not fit
  EXPECT_EQ(Utf16ToUtf8Bounded(u"a\u30c7", 5), "a\xE3\x83\x87");
  EXPECT_EQ(Utf8ToUtf16Bounded("abc", 0), u"");
}

TEST(UtfTest, FieldStopsAtNulOrWidth) {
  const char field[4] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(CStringField(field, 4), "ab");
  // With no NUL in the field, only the width ends the read.
  const char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(CStringField(full, 3), "xyz");
}

}  // namespace
