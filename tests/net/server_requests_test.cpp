/*
 * Holds form encoding, and the request bodies built with it, to exact strings, so that the
 * escaping, the order of the fields and the fixed values are all pinned.
 */
#include <gtest/gtest.h>

#include "net/server_requests.h"

namespace {

TEST(ServerRequestsTest, ValuesAreFormEncoded) {
  EXPECT_EQ(FormEncode(u"AZaz09-._~"), u"AZaz09-._~");
  EXPECT_EQ(FormEncode(u"a&b=c%d+e f"), u"a%26b%3Dc%25d%2Be%20f");
  // U+30D1 is three bytes in UTF-8, and each byte becomes its own escape.
  EXPECT_EQ(FormEncode(u"パ"), u"%E3%83%91");
  EXPECT_EQ(FormEncode(u"A/B"), u"A%2FB");
}

TEST(ServerRequestsTest, RequestBodies) {
  EXPECT_EQ(UpdateCheckParameters(u"123", u"pw", true, false), u"serial=123&pwd=pw&notify=1&clientversion=303");
  EXPECT_EQ(GetFileParameters(0), u"f=0");
  EXPECT_EQ(GetFileParameters(-1), u"f=-1");
  EXPECT_EQ(LogFolderParameters(u"A/B"), u"dir=A%2FB");
  EXPECT_EQ(ManualQueryParameters(u"1", u"p&q"), u"serial=1&pwd=p%26q");
}

}  // namespace
