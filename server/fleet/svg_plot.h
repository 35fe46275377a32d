// Bar plots over time as inline SVG (the pages load nothing else): one bar
// per time bucket, its series stacked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace jov_server {

struct PlotSeries {
  std::string name;
  std::string colour;  // "#2a6fb0"
};

// `counts`: bucket start (a multiple of bucketSeconds) -> one count per
// series. The plot's 60 buckets end with the one holding `now`; its ends
// are labelled by `timeText` (UtcTime when none).
std::string StackedBarPlot(const std::string& id, const std::string& label, const std::vector<PlotSeries>& series,
                           const std::map<std::int64_t, std::vector<std::uint64_t>>& counts,
                           std::int64_t bucketSeconds, std::int64_t now,
                           const std::function<std::string(std::int64_t)>& timeText = {});

inline constexpr std::int64_t kPlotBuckets = 60;

}  // namespace jov_server
