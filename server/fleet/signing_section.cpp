/*
 * Finds what in the signing state needs the maker's attention and renders it under a short
 * summary. SigningWarnings goes from the root to the freshness document and then to each release
 * in use, and gives plain sentences; RenderSigningSection escapes them into a list. Without a root
 * both give nothing. The caller passes `now`, so all expiries are judged at the same moment.
 */
#include "server/fleet/signing_section.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"

namespace jov_server {

namespace {

using enum ConsoleTextId;

// A release that is not in the list is named by its number alone, so its warning is still given.
std::string ReleaseName(const std::vector<ReleaseRecord>& releases, std::int64_t number, const ConsoleWords& words) {
  for (const ReleaseRecord& release : releases) {
    if (release.id == number) return words.Text(kReleaseNumberNamed, {std::to_string(number), release.name});
  }
  return words.Text(kReleaseNumber, {std::to_string(number)});
}

// How soon a time to come is: " (in N days)".
std::string HowSoon(std::int64_t at, std::int64_t now, const ConsoleWords& words) {
  // Whole days, rounded down: 200000 seconds ahead gives 2, and 86399 gives 0, worded as within a
  // day. Callers have already ruled out times that are past.
  const std::int64_t days = (at - now) / 86400;
  return days < 1 ? words.Text(kWithinADay) : words.Text(kInDays, {std::to_string(days)});
}

}  // namespace

std::vector<std::string> SigningWarnings(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                         std::int64_t now, const ConsoleWords& words) {
  std::vector<std::string> warnings;
  if (!status.root) return warnings;
  const RootSummary& root = *status.root;
  const std::string rootVersion = std::to_string(root.version);
  // Tested before ExpiresSoon, so that an expired root gives one warning and not two. A root that
  // expires exactly now counts as expired.
  if (root.expires <= now) {
    warnings.push_back(words.Text(kRootExpired, {rootVersion, words.Time(root.expires)}));
  } else if (ExpiresSoon(root.expires, now)) {
    warnings.push_back(
        words.Text(kRootExpiresSoon, {rootVersion, words.Time(root.expires), HowSoon(root.expires, now, words)}));
  }

  // Independent of the test below: a signing problem is reported whether or not an earlier
  // freshness document is still there.
  if (!status.freshnessProblem.empty()) {
    warnings.push_back(words.Text(kCannotSignFreshness, {status.freshnessProblem}));
  }
  if (!status.freshness) {
    warnings.push_back(words.Text(kNoFreshness));
  } else {
    const FreshnessSummary& freshness = *status.freshness;
    const std::string version = std::to_string(freshness.version);
    if (freshness.expires <= now) {
      // True once the document's age is more than half its lifetime plus the grace; both sides are
      // doubled to avoid rounding a half. With a lifetime of 1000 and a grace of 100, an age of
      // 600 gives 1200 > 1200, no warning yet, and 601 gives one.
      warnings.push_back(words.Text(kFreshnessExpired, {version, words.Time(freshness.expires)}));
    } else if ((now - freshness.made) * 2 > freshness.expires - freshness.made + 2 * kFreshnessRenewalGrace) {
      warnings.push_back(
          words.Text(kFreshnessNotRenewed, {version, words.Time(freshness.made), words.Time(freshness.expires)}));
    }
  }

  for (const std::int64_t number : status.inUse) {
    const ReleaseSigning signing = status.Of(number);
    const std::string name = ReleaseName(releases, number, words);
    // One release can get this warning and one on its expiry, as the two tests are separate.
    if (signing.signatures < root.releaseThreshold) {
      warnings.push_back(words.Text(kReleaseUnderSigned, {name, std::to_string(signing.signatures),
                                                          std::to_string(root.releaseThreshold)}));
    }
    // Must come after the signature test, or a release without a document would never be reported
    // as short of signatures.
    if (!signing.documented) continue;
    if (signing.expires <= now) {
      warnings.push_back(words.Text(kReleaseDocumentExpired, {name, words.Time(signing.expires)}));
    } else if (ExpiresSoon(signing.expires, now)) {
      warnings.push_back(words.Text(kReleaseDocumentExpiresSoon,
                                    {name, words.Time(signing.expires), HowSoon(signing.expires, now, words)}));
    }
  }
  return warnings;
}

std::string RenderSigningSection(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                 std::int64_t now, const ConsoleWords& words) {
  if (!status.root) return "";
  const RootSummary& root = *status.root;
  // The times are escaped because words.Html takes its values as markup; the numbers hold nothing
  // to escape.
  std::string out = "<h2>" + words.Html(kSignedReleases) + "</h2>\n<p id=\"signing\">" +
                    words.Html(kRootSummary, {std::to_string(root.version), Html(words.Time(root.expires)),
                                              std::to_string(root.releaseThreshold)}) +
                    " ";
  if (status.freshness) {
    out += words.Html(kFreshnessSummary, {std::to_string(status.freshness->version),
                                          Html(words.Time(status.freshness->made)),
                                          Html(words.Time(status.freshness->expires))});
  } else {
    out += words.Html(kNoFreshnessDocument);
  }
  out += "</p>\n";
  const std::vector<std::string> warnings = SigningWarnings(status, releases, now, words);
  // Leaves out the list altogether, so no empty one appears on the page.
  if (warnings.empty()) return out;
  out += "<ul id=\"signing-warnings\">\n";
  // Warnings hold release names and problem texts unescaped, so they are escaped here, once. Other
  // users of SigningWarnings must do the same for HTML.
  for (const std::string& warning : warnings) out += "<li class=\"no\">" + Html(warning) + "</li>\n";
  return out + "</ul>\n";
}

}  // namespace jov_server
