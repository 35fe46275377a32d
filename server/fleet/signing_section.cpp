#include "server/fleet/signing_section.h"

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"

namespace jov_server {

namespace {

constexpr const char* kCheckInstances =
    "check that the instances run and that their secrets file holds the freshness key the newest root names";

std::string ReleaseName(const std::vector<ReleaseRecord>& releases, std::int64_t number) {
  for (const ReleaseRecord& release : releases) {
    if (release.id == number) return "release " + std::to_string(number) + " (" + release.name + ")";
  }
  return "release " + std::to_string(number);
}

// "at TIME (in N days)" for a time to come.
std::string When(std::int64_t at, std::int64_t now) {
  const std::int64_t days = (at - now) / 86400;
  return UtcTime(at) + (days < 1 ? " (within a day)" : " (in " + std::to_string(days) + " days)");
}

}  // namespace

std::vector<std::string> SigningWarnings(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                         std::int64_t now) {
  std::vector<std::string> warnings;
  if (!status.root) return warnings;
  const RootSummary& root = *status.root;
  const std::string rootName = "root version " + std::to_string(root.version);
  if (root.expires <= now) {
    warnings.push_back("The newest root, " + rootName + ", expired at " + UtcTime(root.expires) +
                       ": devices that check signatures take no update until the next root version is signed "
                       "and added (root add).");
  } else if (ExpiresSoon(root.expires, now)) {
    warnings.push_back("The newest root, " + rootName + ", expires " + When(root.expires, now) +
                       ": write the next root version, sign it and add it (root add) before then.");
  }

  if (!status.freshnessProblem.empty()) {
    warnings.push_back("This instance cannot sign freshness documents: " + status.freshnessProblem + ".");
  }
  if (!status.freshness) {
    warnings.push_back("There is no freshness document: devices that check signatures take no update until the "
                       "instances sign one; " + std::string(kCheckInstances) + ".");
  } else {
    const FreshnessSummary& freshness = *status.freshness;
    const std::string name = "The freshness document (version " + std::to_string(freshness.version) + ")";
    if (freshness.expires <= now) {
      warnings.push_back(name + " expired at " + UtcTime(freshness.expires) +
                         ": devices that check signatures take no update until the instances renew it; " +
                         kCheckInstances + ".");
    } else if ((now - freshness.made) * 2 > freshness.expires - freshness.made + 2 * kFreshnessRenewalGrace) {
      warnings.push_back(name + " is past half its life (made " + UtcTime(freshness.made) + ", expires " +
                         UtcTime(freshness.expires) + "): the instances are not renewing it; " + kCheckInstances +
                         ".");
    }
  }

  for (const std::int64_t number : status.inUse) {
    const ReleaseSigning signing = status.Of(number);
    const std::string name = ReleaseName(releases, number);
    if (signing.signatures < root.releaseThreshold) {
      warnings.push_back("In use, " + name + " has " + std::to_string(signing.signatures) + " of " +
                         std::to_string(root.releaseThreshold) +
                         " release signatures: devices that check signatures cannot take it. Sign it (release "
                         "document, then release signatures).");
    }
    if (!signing.documented) continue;
    if (signing.expires <= now) {
      warnings.push_back("In use, the document of " + name + " expired at " + UtcTime(signing.expires) +
                         ": devices that check signatures refuse it. Make a new release of its files and sign it.");
    } else if (ExpiresSoon(signing.expires, now)) {
      warnings.push_back("In use, the document of " + name + " expires " + When(signing.expires, now) +
                         ": make a new release of its files and sign it before then.");
    }
  }
  return warnings;
}

std::string RenderSigningSection(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                 std::int64_t now) {
  if (!status.root) return "";
  const RootSummary& root = *status.root;
  std::string out = "<h2>Signed releases</h2>\n<p id=\"signing\">Root version " + std::to_string(root.version) +
                    ", expires " + Html(UtcTime(root.expires)) + "; release signatures required: " +
                    std::to_string(root.releaseThreshold) + ". ";
  if (status.freshness) {
    out += "Freshness document version " + std::to_string(status.freshness->version) + ", made " +
           Html(UtcTime(status.freshness->made)) + ", expires " + Html(UtcTime(status.freshness->expires)) + ".";
  } else {
    out += "No freshness document.";
  }
  out += "</p>\n";
  const std::vector<std::string> warnings = SigningWarnings(status, releases, now);
  if (warnings.empty()) return out;
  out += "<ul id=\"signing-warnings\">\n";
  for (const std::string& warning : warnings) out += "<li class=\"no\">" + Html(warning) + "</li>\n";
  return out + "</ul>\n";
}

}  // namespace jov_server
