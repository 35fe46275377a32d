/*
 * Checks the time estimate for a download and the line of text that shows it. Extend builds series
 * of running byte counts, which the first test feeds to a fresh TransferRate before asking for the
 * seconds left. Uneven series are held to a range, as smoothing makes their result inexact, and
 * some must give no estimate. The second test hands counts and seconds straight to
 * FormatTransferInfo, whose wording follows the globally selected UI language, so that is set
 * before each call and put back at the end.
 */
#include "job/transfer_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ui_language.h"
#include "text/ui_text.h"

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

struct Sample {
  std::int64_t received;
  std::int64_t ms;
};

// Samples every 100 ms over `seconds`, the count growing at `bytesPerSecond`
// (0: a stall), from where `samples` left off.
void Extend(std::vector<Sample>& samples, double seconds, std::int64_t bytesPerSecond) {
  // A copy, since push_back may move the elements. An empty series counts from {0, 0} without
  // storing it, so its first sample is at 100 ms.
  Sample last = samples.empty() ? Sample{0, 0} : samples.back();
  for (int step = 1; step <= static_cast<int>(seconds * 10); ++step) {
    // Each count is worked out from the start of the stretch, so rounding does not add up: at 1
    // MiB/s step 1 adds 104857 bytes and step 10 exactly 1048576.
    samples.push_back({last.received + bytesPerSecond * step / 10, last.ms + step * 100});
  }
}

TEST(TransferRateTest, EstimatesFollowTheSmoothedRate) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::int64_t remaining;
    std::optional<std::int64_t> lowest;  // none: no estimate
    std::optional<std::int64_t> highest;
  };
  std::vector<Sample> steady, bursty, stalled, resumed, restarted;
  Extend(steady, 10, kMiB);
  // 2 MiB/s for half a second, nothing for the next half: 1 MiB/s.
  for (int i = 0; i < 10; ++i) {
    Extend(bursty, 0.5, 2 * kMiB);
    Extend(bursty, 0.5, 0);
  }
  Extend(stalled, 5, kMiB);
  Extend(stalled, 6, 0);
  resumed = stalled;
  Extend(resumed, 3, kMiB);
  Extend(restarted, 5, 8 * kMiB);
  // The count drops back to 0. If the earlier 8 MiB/s still weighed in, the 10 MiB left would seem
  // to need far less than the 9 seconds expected at least.
  restarted.push_back({0, restarted.back().ms + 100});  // a new download: from scratch
  Extend(restarted, 5, kMiB);

  const Case cases[] = {
      {"nothing yet", {}, 10 * kMiB, std::nullopt, std::nullopt},
      {"one sample", {{0, 0}}, 10 * kMiB, std::nullopt, std::nullopt},
      {"steady", steady, 10 * kMiB, 10, 10},
      {"bursty", bursty, 10 * kMiB, 8, 13},
      {"stalled", stalled, 10 * kMiB, std::nullopt, std::nullopt},
      {"resumed", resumed, 10 * kMiB, 7, 25},
      {"a new download after a fast one", restarted, 10 * kMiB, 9, 13},
      {"done", steady, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TransferRate rate;
    for (const Sample& s : c.samples) rate.Sample(s.received, s.ms);
    const std::optional<std::int64_t> left = rate.SecondsLeft(c.remaining);
    ASSERT_EQ(left.has_value(), c.lowest.has_value()) << c.name;
    // Cases without an estimate have no bounds to compare with.
    if (!left) continue;
    EXPECT_GE(*left, *c.lowest) << c.name;
    EXPECT_LE(*left, *c.highest) << c.name;
  }
}

TEST(TransferRateTest, TheLineInBothLanguages) {
  struct Case {
    std::int64_t received;
    std::int64_t total;
    std::optional<std::int64_t> secondsLeft;
    const char16_t* english;
    const char16_t* japanese;
  };
  // The times are rounded down to their units: 125 s reads as 2 min, and 3900 s, 3600 + 300, as 1
  // h 5 min.
  const Case cases[] = {
      {0, 1024, std::nullopt, u"0 bytes of 1.0 KiB", u"0 bytes / 1.0 KiB"},
      {12 * kMiB + kMiB / 2, 507 * kMiB, 125, u"12.5 MiB of 507 MiB, about 2 min left",
       u"12.5 MiB / 507 MiB（残り約 2 分）"},
      {kMiB, 3 * 1024 * kMiB, 45, u"1.0 MiB of 3.0 GiB, about 45 s left", u"1.0 MiB / 3.0 GiB（残り約 45 秒）"},
      {kMiB, 3 * 1024 * kMiB, 3900, u"1.0 MiB of 3.0 GiB, about 1 h 5 min left",
       u"1.0 MiB / 3.0 GiB（残り約 1 時間 5 分）"},
  };
  for (const Case& c : cases) {
    SelectUiLanguageFor(platform::kLangEnglishUs);
    EXPECT_EQ(FormatTransferInfo(c.received, c.total, c.secondsLeft), c.english);
    SelectUiLanguageFor(platform::kLangJapanese);
    EXPECT_EQ(FormatTransferInfo(c.received, c.total, c.secondsLeft), c.japanese);
  }
  SelectUiLanguageFor(platform::kLangEnglishUs);
}

}  // namespace
