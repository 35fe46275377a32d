// The pages' part on signed releases: the newest root's and freshness
// document's versions and expiries, and what needs the maker's attention
// before devices that check signatures are refused (routes/status and the
// console's releases page show it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/console/console_text.h"
#include "server/releases/signing_status.h"
#include "server/storage/storage.h"

namespace jov_server {

// A root or a release in use whose document expires sooner than this is
// told about: time to write and sign the next one.
inline constexpr std::int64_t kExpiryMarginSeconds = 30 * 86400;
// The instances renew the freshness document once half its life is gone
// (freshness_keeper.h), in rounds a few seconds apart; one still older
// than that by this much was not renewed.
inline constexpr std::int64_t kFreshnessRenewalGrace = 600;

// Whether a document expiring at `expires` is told about at `now`.
inline bool ExpiresSoon(std::int64_t expires, std::int64_t now) { return expires - now < kExpiryMarginSeconds; }

// One sentence each, saying what is wrong and what to do; none for a
// service without a root (its releases are not signed).
std::vector<std::string> SigningWarnings(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                         std::int64_t now, const ConsoleWords& words = ConsoleWords());

// The heading, the versions and expiries and the warnings; "" without a
// root.
std::string RenderSigningSection(const SigningStatus& status, const std::vector<ReleaseRecord>& releases,
                                 std::int64_t now, const ConsoleWords& words = ConsoleWords());

}  // namespace jov_server
