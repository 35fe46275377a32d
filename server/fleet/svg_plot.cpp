/*
 * Draws the plot as an SVG string in two passes over `counts`: the first finds the highest stacked
 * sum in the window, the second draws the bars scaled to it. Buckets before the window are left
 * out of both passes, so an old peak cannot flatten the bars shown. Texts from the caller go
 * through Html before they enter the markup.
 */
#include "server/fleet/svg_plot.h"

#include <algorithm>
#include <cstdio>

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"

namespace jov_server {

std::string StackedBarPlot(const std::string& id, const std::string& label, const std::vector<PlotSeries>& series,
                           const std::map<std::int64_t, std::vector<std::uint64_t>>& counts,
                           std::int64_t bucketSeconds, std::int64_t now,
                           const std::function<std::string(std::int64_t)>& timeText) {
  const auto when = [&](std::int64_t at) { return timeText ? timeText(at) : UtcTime(at); };
  constexpr int kWidth = 720;
  constexpr int kHeight = 180;
  constexpr int kLeft = 40;
  constexpr int kBottom = 24;
  // Rounded down to a multiple of the bucket: with `now` 10000 and buckets of 60 s it is 6420, and
  // the 60th bucket, from 9960, holds `now`.
  const std::int64_t first = (now - bucketSeconds * (kPlotBuckets - 1)) / bucketSeconds * bucketSeconds;
  // Starts at 1, so that a plot without counts does not divide by zero in `scale`.
  std::uint64_t most = 1;
  for (const auto& [start, values] : counts) {
    std::uint64_t sum = 0;
    for (const std::uint64_t v : values) sum += v;
    if (start >= first) most = std::max(most, sum);
  }
  const double barWidth = static_cast<double>(kWidth - kLeft) / kPlotBuckets;
  // The 16 pixels taken off keep the highest bar, at most 140 pixels tall, below the number
  // written at y 12.
  const double scale = static_cast<double>(kHeight - kBottom - 16) / static_cast<double>(most);
  std::string svg = "<svg id=\"" + Html(id) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\" aria-label=\"" +
                    Html(label) + "\">";
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kHeight - kBottom) + "\" x2=\"" +
         std::to_string(kWidth) + "\" y2=\"" + std::to_string(kHeight - kBottom) + "\" stroke=\"#555\"/>";
  svg += "<text x=\"2\" y=\"12\" font-size=\"11\">" + std::to_string(most) + "</text>";
  svg += "<text x=\"2\" y=\"" + std::to_string(kHeight - kBottom) + "\" font-size=\"11\">0</text>";
  for (const auto& [start, values] : counts) {
    if (start < first) continue;
    const double x = kLeft + static_cast<double>((start - first) / bucketSeconds) * barWidth;
    double top = kHeight - kBottom;
    for (std::size_t s = 0; s < values.size() && s < series.size(); ++s) {
      if (values[s] == 0) continue;
      const double height = static_cast<double>(values[s]) * scale;
      // SVG's y grows downwards: moving `top` up first puts each series on the upper edge of the
      // one before.
      top -= height;
      char bar[320];
      std::snprintf(bar, sizeof bar,
                    "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">"
                    "<title>%s: %llu</title></rect>",
                    x, top, std::max(1.0, barWidth - 1), height, Html(series[s].colour).c_str(),
                    Html(series[s].name).c_str(), static_cast<unsigned long long>(values[s]));
      svg += bar;
    }
  }
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight - 6) + "\" font-size=\"11\">" +
         Html(when(first)) + "</text>";
  svg += "<text x=\"" + std::to_string(kWidth) + "\" y=\"" + std::to_string(kHeight - 6) +
         "\" font-size=\"11\" text-anchor=\"end\">" + Html(when(now)) + "</text></svg>";
  return svg;
}

}  // namespace jov_server
