/*
 * Checks how the text of wave sizes is parsed and how devices are dealt out to the waves. The
 * sizes are totals up to each wave, so the tests turn assignments back into devices per wave to
 * compare them. The order of devices depends on the rollout's number and the serials, not on the
 * order they are passed in.
 */
#include "server/releases/rollout_waves.h"

#include <gtest/gtest.h>

#include <map>

namespace jov_server {
namespace {

// Numbers start at 100000 so that they all have six digits and sort as text in the order they were
// made, which the model count further down relies on.
std::vector<std::string> Serials(int count) {
  std::vector<std::string> serials;
  for (int i = 0; i < count; ++i) serials.push_back("JOV-" + std::to_string(100000 + i));
  return serials;
}

std::vector<std::size_t> Sizes(const std::vector<std::pair<std::string, std::int64_t>>& assigned, std::size_t waves) {
  std::vector<std::size_t> sizes(waves, 0);
  // A wave number outside the list makes at() throw, which fails the test instead of writing past
  // the end.
  for (const auto& [serial, wave] : assigned) ++sizes.at(static_cast<std::size_t>(wave));
  return sizes;
}

// Sizes must strictly grow and end at 100%: "5%,5%,100%" is refused for standing still, "1,5%" for
// leaving devices without a wave.
TEST(RolloutWavesTest, TextIsGrowingSizesEndingAtAll) {
  std::string error;
  ASSERT_TRUE(ParseWaves("1,5%,25%,100%", error).has_value()) << error;
  ASSERT_TRUE(ParseWaves("100%", error).has_value()) << error;
  ASSERT_TRUE(ParseWaves("10,50,100%", error).has_value()) << error;
  for (const char* bad : {"", "1,5%", "0,100%", "5%,5%,100%", "50%,10%,100%", "1,,100%", "x,100%", "101%", "-1,100%",
                          "1;DROP,100%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWaves(bad, error).has_value());
  }
}

// Wave sizes in all up to each wave, a percentage rounded up; what no wave
// took goes to the last.
TEST(RolloutWavesTest, SizesAreRightForSmallAndLargeGroups) {
  std::string error;
  const auto waves = *ParseWaves("1,5%,25%,100%", error);
  struct Case {
    int devices;
    std::vector<std::size_t> sizes;
  };
  // For 10 devices the totals are 1, 1 (0.5 rounded up), 3 (2.5 rounded up) and 10, which leaves
  // 1, 0, 2 and 7 per wave. For 60 they are 1, 3, 15 and 60, so 1, 2, 12 and 45.
  const Case cases[] = {
      {0, {0, 0, 0, 0}},       {1, {1, 0, 0, 0}},         {2, {1, 0, 0, 1}},
      {10, {1, 0, 2, 7}},      {60, {1, 2, 12, 45}},      {10000, {1, 499, 2000, 7500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    const auto assigned = AssignWaves(Serials(c.devices), 7, waves);
    EXPECT_EQ(assigned.size(), static_cast<std::size_t>(c.devices));
    EXPECT_EQ(Sizes(assigned, waves.size()), c.sizes);
  }
}

TEST(RolloutWavesTest, OrderIsFixedPerRolloutDiffersBetweenRolloutsAndSpreadsModels) {
  std::string error;
  const auto waves = *ParseWaves("10%,100%", error);
  const auto serials = Serials(2000);
  const auto first = AssignWaves(serials, 3, waves);
  EXPECT_EQ(AssignWaves(serials, 3, waves), first);
  std::vector<std::string> reversed(serials.rbegin(), serials.rend());
  std::map<std::string, std::int64_t> byInput(first.begin(), first.end());
  // Compared by serial, since only the wave of each device has to stay the same when the input is
  // turned round.
  for (const auto& [serial, wave] : AssignWaves(reversed, 3, waves)) EXPECT_EQ(byInput[serial], wave);

  const auto other = AssignWaves(serials, 4, waves);
  std::map<std::string, std::int64_t> byOther(other.begin(), other.end());
  int same = 0;
  // Counts devices that are in the first wave of both rollouts. Each first wave holds 200 of 2000,
  // and a tenth of 200 is 20.
  for (const auto& [serial, wave] : first) same += wave == 0 && byOther[serial] == 0 ? 1 : 0;
  EXPECT_LT(same, 60);  // about 20 of the 200 when the orders are independent

  // Serials made in blocks per model (as a factory makes them): the first
  // wave holds both models alike.
  int modelA = 0;
  // The first 1000 serials stand for one model, half of all, so about 100 of the 200 in the first
  // wave should be theirs.
  for (const auto& [serial, wave] : first) modelA += wave == 0 && serial < "JOV-101000" ? 1 : 0;
  EXPECT_GT(modelA, 70);
  EXPECT_LT(modelA, 130);
}

}  // namespace
}  // namespace jov_server
