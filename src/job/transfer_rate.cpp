#include "job/transfer_rate.h"

#include <cmath>

#include "text/byte_size.h"
#include "text/text_format.h"
#include "text/ui_text.h"

namespace {

// A rate is measured over at least this long, and the estimate follows a
// change of speed within a few of these.
constexpr std::int64_t kMinimumIntervalMs = 500;
constexpr double kSmoothingMs = 3000;
// Nothing new for this long: the time left is not known any more.
constexpr std::int64_t kStallMs = 5000;

std::u16string DurationText(std::int64_t seconds) {
  if (seconds < 60) return FormatText(GetUiText(kTextSeconds), seconds);
  const std::int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return FormatText(GetUiText(kTextMinutes), minutes);
  return FormatText(GetUiText(kTextHoursMinutes), {FormatArgument(minutes / 60), FormatArgument(minutes % 60)});
}

}  // namespace

void TransferRate::Sample(std::int64_t received, std::int64_t milliseconds) {
  if (!started_ || received < lastBytes_) {
    *this = TransferRate();
    started_ = true;
    lastBytes_ = received;
    lastMs_ = lastArrivalMs_ = latestMs_ = milliseconds;
    return;
  }
  latestMs_ = milliseconds;
  if (received > lastBytes_) lastArrivalMs_ = milliseconds;
  const std::int64_t elapsed = milliseconds - lastMs_;
  if (elapsed < kMinimumIntervalMs) return;
  const double now = static_cast<double>(received - lastBytes_) * 1000.0 / static_cast<double>(elapsed);
  // The first measured rate stands alone; later ones move it by how long
  // they were measured over.
  const double weight = rate_ == 0 ? 1.0 : 1.0 - std::exp(-static_cast<double>(elapsed) / kSmoothingMs);
  rate_ += weight * (now - rate_);
  lastBytes_ = received;
  lastMs_ = milliseconds;
}

std::optional<std::int64_t> TransferRate::SecondsLeft(std::int64_t remaining) const {
  if (remaining <= 0) return 0;
  if (rate_ < 1 || latestMs_ - lastArrivalMs_ >= kStallMs) return std::nullopt;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining) / rate_));
}

std::u16string FormatTransferInfo(std::int64_t received, std::int64_t total, std::optional<std::int64_t> secondsLeft) {
  if (!secondsLeft || received >= total) {
    return FormatText(GetUiText(kTextBytesOf), {ByteSizeText(received), ByteSizeText(total)});
  }
  return FormatText(GetUiText(kTextBytesOfTimeLeft),
                    {ByteSizeText(received), ByteSizeText(total), DurationText(*secondsLeft)});
}
