/*
 * Turns the text of a rollout's waves into sizes, and a list of serials into a wave for each.
 * ParseWaves lets through only lists that end in 100%, and AssignWaves relies on that to place
 * every device. The sizes are totals up to a wave, not the number it adds.
 */
#include "server/releases/rollout_waves.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace jov_server {

namespace {

// The first eight bytes of SHA-256 over text such as "8/A1", read as one big-endian number. The
// slash keeps number and serial apart, so that 1 with "23" and 12 with "3" hash differently.
std::uint64_t OrderOf(std::string_view serial, std::int64_t rolloutId) {
  const std::string key = std::to_string(rolloutId) + "/" + std::string(serial);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::uint64_t order = 0;
  for (int i = 0; i < 8; ++i) order = order << 8 | digest[i];
  return order;
}

}  // namespace

std::optional<std::vector<WaveSize>> ParseWaves(std::string_view text, std::string& error) {
  std::vector<WaveSize> waves;
  std::size_t at = 0;
  // Runs once more when `at` equals the size, so that an empty text or a comma at the end ("1,")
  // yields an empty item and is refused.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    std::string_view item = text.substr(at, end - at);
    at = end + 1;
    WaveSize wave;
    if (!item.empty() && item.back() == '%') {
      wave.percent = true;
      item.remove_suffix(1);
    }
    // The number must fill the whole item: "5x", "-5" and "5 %" are refused, and so is a value too
    // large for the type.
    const auto [stop, ec] = std::from_chars(item.data(), item.data() + item.size(), wave.value);
    if (item.empty() || ec != std::errc() || stop != item.data() + item.size() || wave.value == 0 ||
        (wave.percent && wave.value > 100) || wave.value > 100000000) {
      error = "\"" + std::string(text) + "\": each wave is a number of devices or a percentage above 0";
      return std::nullopt;
    }
    // Only neighbours of the same kind can be compared here: whether 5% is more than 10 devices
    // depends on the group, so "10,5%,100%" passes.
    if (!waves.empty() && waves.back().percent == wave.percent && wave.value <= waves.back().value) {
      error = "\"" + std::string(text) + "\": each wave must be larger than the one before";
      return std::nullopt;
    }
    waves.push_back(wave);
    if (waves.size() > 20) {
      error = "at most 20 waves";
      return std::nullopt;
    }
  }
  if (waves.empty() || !waves.back().percent || waves.back().value != 100) {
    error = "\"" + std::string(text) + "\": the last wave must be 100%";
    return std::nullopt;
  }
  return waves;
}

std::vector<std::pair<std::string, std::int64_t>> AssignWaves(std::vector<std::string> serials,
                                                              std::int64_t rolloutId,
                                                              const std::vector<WaveSize>& waves) {
  std::vector<std::pair<std::uint64_t, std::string>> ordered;
  ordered.reserve(serials.size());
  // The move only takes effect when the pair is built, after OrderOf has read the serial. Equal
  // hashes are ordered by serial, so the input's order never matters.
  for (std::string& serial : serials) ordered.emplace_back(OrderOf(serial, rolloutId), std::move(serial));
  std::sort(ordered.begin(), ordered.end());
  const std::uint64_t total = ordered.size();
  std::vector<std::pair<std::string, std::int64_t>> assigned;
  assigned.reserve(ordered.size());
  std::uint64_t taken = 0;
  for (std::size_t k = 0; k < waves.size() && taken < total; ++k) {
    // Adding 99 rounds up: 25 % of 10 devices is (250 + 99) / 100 = 3.
    std::uint64_t upTo = waves[k].percent ? (waves[k].value * total + 99) / 100 : waves[k].value;
    // Never below what is taken, nor above the group: for 10 devices under "1,5%", the second wave
    // also comes to 1 and stays empty.
    upTo = std::clamp<std::uint64_t>(upTo, taken, total);
    for (; taken < upTo; ++taken) assigned.emplace_back(std::move(ordered[taken].second), static_cast<std::int64_t>(k));
  }
  return assigned;
}

std::vector<WaveCounts> EveryWave(const RolloutRecord& rollout, const std::vector<WaveCounts>& counts) {
  std::string ignored;
  // A stored text that does not parse gives an empty list instead of an error.
  std::vector<WaveCounts> all(ParseWaves(rollout.waves, ignored).value_or(std::vector<WaveSize>{}).size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k].wave = static_cast<std::int64_t>(k);
  for (const WaveCounts& wave : counts) {
    // Placed by wave number, not by position, since the counts may skip waves; a number outside
    // the rollout's waves is dropped.
    if (wave.wave >= 0 && static_cast<std::size_t>(wave.wave) < all.size()) all[static_cast<std::size_t>(wave.wave)] = wave;
  }
  return all;
}

}  // namespace jov_server
