// The fleet's status page as HTML: every device record as a table and the
// update checks over time as a plot (routes/status serves it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/console/console_text.h"
#include "server/storage/storage.h"

namespace jov_server {

// Which check-ins the page's plot shows: buckets from `since` on, of
// whole minutes, spanning the fleet's check-ins of the last week.
struct PlotWindow {
  std::int64_t since = 0;
  std::int64_t bucketSeconds = 0;
};
PlotWindow PlotWindowOf(const std::vector<DeviceRecord>& devices, std::int64_t now);

// The update checks per bucket as a bar plot ("check-ins"), labelled in
// `words`' language.
std::string CheckInPlot(const std::vector<CheckInBucket>& checkIns, std::int64_t bucketSeconds, std::int64_t now,
                        const ConsoleWords& words = ConsoleWords());

// `releaseSection`: the releases, groups and rollouts (release_section.h);
// `signingSection`: the signed releases and what needs the maker's
// attention (signing_section.h), shown first.
std::string RenderStatusPage(const std::vector<DeviceRecord>& devices, const std::vector<CheckInBucket>& checkIns,
                             std::int64_t bucketSeconds, std::int64_t now, const std::string& releaseSection = "",
                             const std::string& signingSection = "");

}  // namespace jov_server
