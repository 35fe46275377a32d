// What the pages tell the maker of the signed releases: a warning for each
// thing that keeps devices that check signatures from updating, soon or
// now, and none while all is well or the releases are not signed at all.
#include "server/fleet/signing_section.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace jov_server;

// Checks SigningWarnings and RenderSigningSection against hand-built SigningStatus values and a
// fixed present, so expiry texts can be compared as literal dates. AllWell supplies a status that
// gives no warning. The first test runs a table over it: each row alters a fresh copy and expects
// one warning or none. The second test renders the same status with one fault and looks for the
// facts, the marked warning and the escaping in the HTML.
constexpr std::int64_t kNow = 1900000000;
constexpr std::int64_t kDay = 86400;

// All well: root version 3 (two release signatures), a freshness
// document an hour old of seven days, release 1 in use and signed, 2 in
// no use and unsigned.
SigningStatus AllWell() {
  SigningStatus status;
  status.root = RootSummary{3, kNow + 400 * kDay, 2};
  // The order is version, expiry, time made. The life is exactly seven days with one hour gone,
  // well short of its half at three and a half days.
  status.freshness = FreshnessSummary{9, kNow + 7 * kDay - 3600, kNow - 3600};
  status.releases[1] = {true, kNow + 300 * kDay, 2};
  status.releases[2] = {true, kNow + 300 * kDay, 0};
  // Release 2 stays out of this list, so its missing signatures raise nothing; a row that wants
  // another release judged must add it here.
  status.inUse = {1};
  return status;
}

TEST(SigningSectionTest, WarnsOfWhatKeepsCheckingDevicesFromUpdating) {
  // Release 3 is listed here but AllWell gives it no status; the row that uses it adds both the
  // use and an empty entry.
  const std::vector<ReleaseRecord> releases = {{1, "spring", "", 0, 0, 0}, {2, "summer", "", 0, 0, 0},
                                               {3, "autumn", "", 0, 0, 0}};
  const struct {
    const char* what;
    std::function<void(SigningStatus&)> change;
    const char* warning;  // part of the one warning expected; "" for none
  } cases[] = {
      {"all well", [](SigningStatus&) {}, ""},
      {"a release in use lacks signatures", [](SigningStatus& s) { s.releases[1].signatures = 1; },
       "In use, release 1 (spring) has 1 of 2 release signatures: devices that check signatures cannot take it"},
      {"a release in use was never exported",
       [](SigningStatus& s) {
         // Release 1 stays in use and fully signed, so the single warning expected can only
         // concern release 3.
         s.inUse.push_back(3);
         s.releases[3] = {};
       },
       "release 3 (autumn) has 0 of 2 release signatures"},
      {"a release document in use expires within the margin",
       [](SigningStatus& s) { s.releases[1].expires = kNow + 10 * kDay + 60; },
       "the document of release 1 (spring) expires 2030-03-27 17:47:40Z (in 10 days)"},
      {"a release document in use has expired", [](SigningStatus& s) { s.releases[1].expires = kNow; },
       "the document of release 1 (spring) expired at"},
      {"a release document in use expires just after the margin",
       [](SigningStatus& s) { s.releases[1].expires = kNow + kExpiryMarginSeconds; }, ""},
      {"a release in no use expired", [](SigningStatus& s) { s.releases[2].expires = kNow - kDay; }, ""},
      {"the root expires within the margin", [](SigningStatus& s) { s.root->expires = kNow + 29 * kDay + 60; },
       "The newest root, root version 3, expires"},
      {"the root has expired", [](SigningStatus& s) { s.root->expires = kNow - 1; },
       "root version 3, expired at"},
      {"no freshness document", [](SigningStatus& s) { s.freshness.reset(); }, "There is no freshness document"},
      {"this instance holds no freshness key",
       [](SigningStatus& s) { s.freshnessProblem = "the secrets file holds no freshness key"; },
       "This instance cannot sign freshness documents: the secrets file holds no freshness key."},
      {"the freshness document is past half its life",
       [](SigningStatus& s) { s.freshness = FreshnessSummary{9, kNow + 3 * kDay, kNow - 4 * kDay}; },
       "is past half its life (made 2030-03-13 17:46:40Z, expires 2030-03-20 17:46:40Z): the instances are not "
       "renewing it"},
      {"the freshness document is just past half its life, as the instances renew it",
       [](SigningStatus& s) {
         // The life is again seven days, but 302400 + 300 seconds of it have passed, five minutes
         // beyond half. That gives no warning, while the row above, four days into its seven,
         // does.
         s.freshness = FreshnessSummary{9, kNow + 7 * kDay / 2 - 300, kNow - 7 * kDay / 2 - 300};
       },
       ""},
      {"the freshness document has expired",
       [](SigningStatus& s) { s.freshness = FreshnessSummary{9, kNow, kNow - 7 * kDay}; },
       "The freshness document (version 9) expired at"},
      {"no root: nothing is signed here",
       [](SigningStatus& s) {
         // Release 1 is still in use, now without signatures, and freshness is gone too. With a
         // root present these would be warned of; without one, silence is expected.
         s.root.reset();
         s.freshness.reset();
         s.releases[1] = {};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so one row's change can't leak into the next.
    SigningStatus status = AllWell();
    c.change(status);
    const std::vector<std::string> warnings = SigningWarnings(status, releases, kNow);
    std::string said;
    for (const std::string& warning : warnings) said += warning + "\n";
    // An empty text is found in any string, so rows expecting silence need this separate check.
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << said;
      continue;
    }
    // Exactly one warning shows that the change set off nothing else. The assertion also guards
    // the index below, and its failure ends the test with the later rows not run.
    ASSERT_EQ(warnings.size(), 1u) << said;
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
}

// On the page: the versions and expiries, each warning marked and escaped.
TEST(SigningSectionTest, ShowsTheVersionsAndEscapesTheWarnings) {
  SigningStatus status = AllWell();
  // Without a fault there would be no warning to carry the release's name, and so no escaping to
  // check.
  status.releases[1].signatures = 0;
  const std::string html = RenderSigningSection(status, {{1, "<b>spring</b>", "", 0, 0, 0}}, kNow);
  EXPECT_NE(html.find("Root version 3, expires 2031-04-21 17:46:40Z; release signatures required: 2. Freshness "
                      "document version 9, made 2030-03-17 16:46:40Z, expires 2030-03-24 16:46:40Z."),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<li class=\"no\">In use, release 1 (&lt;b&gt;spring&lt;/b&gt;) has 0 of 2"), std::string::npos)
      << html;
  // Searches the whole section, so the name must not appear raw anywhere, not only in the warning.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(RenderSigningSection(SigningStatus{}, {}, kNow), "") << "no root: no section";
}

}  // namespace
