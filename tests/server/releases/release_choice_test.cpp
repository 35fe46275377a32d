/*
 * Checks how one release is chosen for a device out of its pin, the groups in order of position,
 * and the rollouts with the device's waves. A pin beats everything, then an open wave of the
 * matching group's rollout, then that group's own release, then the default group's. The tests
 * build these inputs by hand and need no database.
 */
#include "server/releases/release_choice.h"

#include <gtest/gtest.h>

namespace jov_server {
namespace {

// The default group stands first and its empty rule would hold for every device, so it must serve
// as the fallback and not as the first match. A JOV-R2 of acme fits both r2 (10) and r2-acme (30)
// and gets release 2 from the lower position. A device that fits acme alone gets the default's
// release 1, yet acme is still reported as its group.
TEST(ReleaseChoiceTest, PinThenFirstMatchingGroupThenDefault) {
  // By position, as the database gives them.
  const std::vector<DeviceGroup> groups = {
      {"default", 0, "", 1},
      {"pilot", 5, "serial=JOV-P", 3},
      {"r2", 10, "model=JOV-R2", 2},
      {"acme", 20, "customer=acme", std::nullopt},  // follows nothing yet
      {"r2-acme", 30, "model=JOV-R2 customer=acme", 4},
  };
  struct Case {
    const char* what;
    const char* serial;
    std::vector<std::pair<std::string, std::string>> tags;
    std::optional<std::int64_t> pin;
    std::optional<std::int64_t> release;
    const char* group;
  };
  const Case cases[] = {
      {"no group matches", "JOV-1", {}, std::nullopt, 1, "default"},
      {"first match wins over a later one", "JOV-1", {{"model", "JOV-R2"}, {"customer", "acme"}}, std::nullopt, 2, "r2"},
      {"listed by serial", "JOV-P", {{"model", "JOV-R2"}}, std::nullopt, 3, "pilot"},
      {"its group follows nothing yet", "JOV-1", {{"customer", "acme"}}, std::nullopt, 1, "acme"},
      {"pinned", "JOV-1", {{"model", "JOV-R2"}}, 7, 7, "r2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReleaseChoice choice = ChooseRelease(c.serial, {c.pin, c.tags, groups, {}, {}});
    // The expected release of the pinned row, 7, belongs to no group, so it can come from the pin
    // alone; the group is reported all the same.
    EXPECT_EQ(choice.release, c.release);
    EXPECT_EQ(choice.group, c.group);
    EXPECT_EQ(choice.pinned, c.pin.has_value());
  }
}

TEST(ReleaseChoiceTest, ARolloutGivesItsReleaseToTheWavesOpenedOnly) {
  const std::vector<DeviceGroup> groups = {{"default", 0, "", 1}, {"r2", 10, "model=JOV-R2", 2}};
  RolloutRecord rollout;
  rollout.id = 4;
  rollout.group = "r2";
  rollout.releaseId = 3;
  rollout.wave = 1;  // waves 0 and 1 are open
  // The copy keeps wave 1, so a device in wave 0 of rollout 5 is in an open wave. Only the group
  // differs, and that alone must keep release 9 away from an r2 device.
  RolloutRecord elsewhere = rollout;
  elsewhere.id = 5;
  elsewhere.group = "default";
  elsewhere.releaseId = 9;
  const std::vector<std::pair<std::string, std::string>> r2 = {{"model", "JOV-R2"}};
  struct Case {
    const char* what;
    std::vector<DeviceWave> waves;
    std::optional<std::int64_t> pin;
    std::optional<std::int64_t> release;
  };
  const Case cases[] = {
      {"first wave", {{4, 0}}, std::nullopt, 3},
      {"second wave", {{4, 1}}, std::nullopt, 3},
      {"a wave not yet open", {{4, 2}}, std::nullopt, 2},
      {"joined the group after the start", {}, std::nullopt, 2},
      {"a wave of another group's rollout", {{5, 0}}, std::nullopt, 2},
      {"pinned", {{4, 0}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The device always matches r2, whose own release is 2. That is the answer whenever the
    // rollout does not apply, as for wave 2 while waves 0 and 1 are open.
    const ReleaseChoice choice = ChooseRelease("JOV-1", {c.pin, r2, groups, {rollout, elsewhere}, c.waves});
    EXPECT_EQ(choice.release, c.release);
    // Release 3 comes from the rollout alone, so the choice must name a rollout in just those
    // rows.
    EXPECT_EQ(choice.rollout.has_value(), c.release == 3);
  }
}

// Having no groups at all and having a default group that follows nothing must both end in an
// empty release.
TEST(ReleaseChoiceTest, NothingPublishedMeansNoRelease) {
  EXPECT_EQ(ChooseRelease("JOV-1", {}).release, std::nullopt);
  EXPECT_EQ(ChooseRelease("JOV-1", {std::nullopt, {}, {{"default", 0, "", std::nullopt}}, {}, {}}).release, std::nullopt);
}

}  // namespace
}  // namespace jov_server
