// How fast the update's downloads arrive and how long the rest will take,
// and the line the window shows for it ("12.0 MiB of 507 MiB, about 2 min
// left"). The rate is smoothed over a few seconds, so that a burst or a
// short pause does not swing the estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class TransferRate {
 public:
  // `received` bytes in all, seen at `milliseconds` of a steady clock. A
  // count below the last one is a new download: the estimate starts afresh.
  void Sample(std::int64_t received, std::int64_t milliseconds);

  // Bytes per second; 0 while no rate is known.
  double BytesPerSecond() const { return rate_; }

  // Seconds until `remaining` more bytes are in at the smoothed rate; none
  // while no rate is known or nothing has arrived for a while (a stall).
  std::optional<std::int64_t> SecondsLeft(std::int64_t remaining) const;

 private:
  bool started_ = false;
  std::int64_t lastBytes_ = 0;      // at the last rate update
  std::int64_t lastMs_ = 0;
  std::int64_t lastArrivalMs_ = 0;  // when the count last grew
  std::int64_t latestMs_ = 0;
  double rate_ = 0;
};

// "R of T" with a time left when one is known, in the chosen language.
std::u16string FormatTransferInfo(std::int64_t received, std::int64_t total, std::optional<std::int64_t> secondsLeft);
