// The status page's part on releases: the releases, the groups and the
// release each follows, and the rollouts with each wave's counts and why
// a halted one halted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/console/console_text.h"
#include "server/releases/signing_status.h"
#include "server/storage/storage.h"

namespace jov_server {

struct RolloutView {
  RolloutRecord rollout;
  std::vector<WaveCounts> waves;  // every wave, the empty ones too
};

struct ReleasesView {
  std::vector<ReleaseRecord> releases;
  std::vector<DeviceGroup> groups;
  std::vector<RolloutView> rollouts;  // the latest first
  SigningStatus signing;
  std::int64_t now = 0;  // when it was read
};

// "" when nothing was released yet. With a root, each release shows its
// document's expiry and its release signatures against the threshold.
// `rolloutActions` gives what follows a rollout's heading (the console's
// buttons). In `words`' language; the status page's is English.
std::string RenderReleaseSection(const ReleasesView& view,
                                 const std::function<std::string(const RolloutRecord&)>& rolloutActions = {},
                                 const ConsoleWords& words = ConsoleWords());

}  // namespace jov_server
