// A rollout on the real server, as devices see it: the first wave gets the
// new release, its reported success opens the next wave, a reported
// failure halts the rollout by itself, and an abort gives every device of
// the group the earlier release again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

#include "protocol/requests.h"
#include "released_fleet.h"
#include "server/releases/rollout_start.h"

using namespace server_testing;

namespace {

class Device {
 public:
  Device(int port, std::string serial) : client_("127.0.0.1", port), serial_(std::move(serial)) {}

  // A whole update: the check, the first entry's bytes, and the end
  // request with the outcome the tool would report ("" for none).
  std::string Update(const std::string& outcome, const std::string& failure = "") {
    auto login = client_.Post(kPathUpdateCheck, Utf16ToUtf8(Login(serial_)), "application/x-www-form-urlencoded");
    if (!login || login->status != 200 || login->body.substr(0, 1) != "L") return "no list";
    const std::string set = login->get_header_value("Set-Cookie");
    const httplib::Headers cookie = {{"Cookie", set.substr(0, set.find(';'))}};
    auto file = client_.Post(kPathGetFile, cookie, "f=0", "application/x-www-form-urlencoded");
    httplib::Headers end = cookie;
    if (!outcome.empty()) end.emplace(kHeaderUpdateOutcome, outcome);
    if (!failure.empty()) end.emplace(kHeaderUpdateFailure, failure);
    client_.Post(kPathGetFile, end, "f=-1", "application/x-www-form-urlencoded");
    return file ? file->body : "no file";
  }

 private:
  httplib::Client client_;
  std::string serial_;
};

TEST(ServerRolloutTest, WavesOpenOnSuccessHaltOnFailureAndAbortGoesBack) {
  std::vector<std::string> serials;
  for (int i = 0; i < 10; ++i) serials.push_back("JOV-W" + std::to_string(i));
  ReleasedFleet fleet(serials);
  const std::int64_t one = fleet.Release("one", {{"a.txt", "one"}});
  const std::int64_t two = fleet.Release("two", {{"a.txt", "two"}});
  for (const std::string& serial : serials) ASSERT_TRUE(fleet.Db().SetDeviceTags(serial, {{"model", "JOV-R2"}}, {}));
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", one}));
  ASSERT_TRUE(fleet.Db().SetGroup({"r2", 10, "model=JOV-R2", one}));

  jov_server::RolloutOptions options;
  options.waves = "1,50%,100%";
  options.waveSeconds = 0;
  options.successPercent = 100;
  options.maxFailures = 0;  // the first failure halts it
  std::string error;
  const auto started = jov_server::StartRollout(fleet.Db(), "r2", two, options, 1000, error);
  ASSERT_TRUE(started.has_value()) << error;
  EXPECT_EQ(started->waveSizes, (std::vector<std::uint64_t>{1, 4, 5}));
  std::vector<std::string> wave(3);
  for (const std::string& serial : serials) {
    const auto placement = fleet.Db().PlacementOf(serial);
    ASSERT_EQ(placement->waves.size(), 1u);
    wave[static_cast<std::size_t>(placement->waves[0].wave)] = serial;  // one device of each wave
  }

  RunningServer server(fleet.Settings());
  const int port = server.Server().Port();
  EXPECT_EQ(Device(port, wave[1]).Update(""), "BFone");  // its wave is not open yet
  EXPECT_EQ(Device(port, wave[0]).Update(kOutcomeOk), "BFtwo");
  // The first wave all succeeded: the second is open.
  EXPECT_EQ(fleet.Db().Rollouts()->at(0).wave, 1);
  EXPECT_EQ(Device(port, wave[1]).Update(kOutcomeFailed, "text=70; entry=0"), "BFtwo");
  const jov_server::RolloutRecord halted = fleet.Db().Rollouts()->at(0);
  EXPECT_EQ(halted.state, "halted");
  EXPECT_NE(halted.why.find("1 devices failed"), std::string::npos) << halted.why;
  EXPECT_EQ(Device(port, wave[2]).Update(""), "BFone");  // never reached
  // What the maker sees of the failed device.
  const auto devices = fleet.Db().Devices();
  ASSERT_TRUE(devices.has_value());
  const auto failed = std::find_if(devices->begin(), devices->end(),
                                   [&](const jov_server::DeviceRecord& device) { return device.serial == wave[1]; });
  ASSERT_NE(failed, devices->end()) << wave[1] << " is missing from the device list";
  EXPECT_EQ(failed->release, two);
  EXPECT_EQ(failed->outcome, "failed");
  EXPECT_EQ(failed->outcomeReason, "message 70 at entry 0 (a.txt)");
  EXPECT_EQ(failed->rolloutWave, 2);

  jov_server::RolloutRecord aborted = halted;
  aborted.state = "aborted";
  ASSERT_EQ(fleet.Db().UpdateRollout(aborted, "halted", 1), true);
  EXPECT_EQ(Device(port, wave[0]).Update(kOutcomeOk), "BFone");
  EXPECT_EQ(Device(port, wave[1]).Update(kOutcomeOk), "BFone");
}

}  // namespace
