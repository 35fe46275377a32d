// The server serving releases from the content store: each device gets
// the whole release of its group (or its pin), a change of group or
// release takes effect at the next check, and the downloads are the
// stored bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include "protocol/list_record.h"
#include "released_fleet.h"

using namespace server_testing;

namespace {

// The paths of an 'L' reply's entries, in order.
std::vector<std::string> ListedPaths(const std::string& reply) {
  std::vector<std::string> paths;
  if (reply.size() < kListHeaderSize || reply[0] != 'L') return paths;
  const std::size_t count = static_cast<unsigned char>(reply[2]) * 256u + static_cast<unsigned char>(reply[3]);
  for (std::size_t k = 0; k < count && kListHeaderSize + kListEntrySize * (k + 1) <= reply.size(); ++k) {
    paths.emplace_back(reply.data() + kListHeaderSize + kListEntrySize * k);
  }
  return paths;
}


TEST(ServerReleaseTest, EachDeviceGetsItsGroupsWholeReleaseOrItsPin) {
  ReleasedFleet fleet;
  ASSERT_TRUE(fleet.Db().SetDeviceTags("JOV-R2-1", {{"model", "JOV-R2"}}, {}));
  ASSERT_TRUE(fleet.Db().SetDeviceTags("JOV-PINNED", {{"model", "JOV-R2"}}, {}));
  const std::int64_t first = fleet.Release("first", {{"a.txt", "one"}, {"sub/b.bin", "bee"}});
  const std::int64_t second = fleet.Release("second", {{"a.txt", "one"}, {"c.txt", "three"}});
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", first}));
  ASSERT_TRUE(fleet.Db().SetGroup({"r2", 10, "model=JOV-R2", second}));
  ASSERT_TRUE(fleet.Db().PinDevice("JOV-PINNED", first));
  RunningServer server(fleet.Settings());
  const std::string base = server.Base();

  CHttpTransfer r2;
  EXPECT_EQ(ListedPaths(Post(r2, base + kPathUpdateCheck, Login("JOV-R2-1")).body),
            (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(Post(r2, base + kPathGetFile, u"f=1").body, "BFthree");
  CHttpTransfer r1;
  EXPECT_EQ(ListedPaths(Post(r1, base + kPathUpdateCheck, Login("JOV-R1-1")).body),
            (std::vector<std::string>{"a.txt", "sub\\b.bin"}));
  EXPECT_EQ(Post(r1, base + kPathGetFile, u"f=1").body, "BFbee");
  CHttpTransfer pinned;
  EXPECT_EQ(ListedPaths(Post(pinned, base + kPathUpdateCheck, Login("JOV-PINNED")).body).size(), 2u);
  EXPECT_EQ(Post(pinned, base + kPathGetFile, u"f=1").body, "BFbee");

  // The group goes back to the first release: the next check has it; a
  // session begun before keeps the list it was sent.
  ASSERT_TRUE(fleet.Db().SetGroup({"r2", 10, "model=JOV-R2", first}));
  EXPECT_EQ(Post(r2, base + kPathGetFile, u"f=1").body, "BFthree");
  CHttpTransfer again;
  EXPECT_EQ(ListedPaths(Post(again, base + kPathUpdateCheck, Login("JOV-R2-1")).body),
            (std::vector<std::string>{"a.txt", "sub\\b.bin"}));
}

TEST(ServerReleaseTest, NothingPublishedIsAnAnswerNotAnEmptyList) {
  ReleasedFleet fleet;
  RunningServer server(fleet.Settings());
  CHttpTransfer device;
  const Reply reply = Post(device, server.Base() + kPathUpdateCheck, Login("JOV-R1-1"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("no release is published"), std::string::npos) << reply.body;
}

TEST(ServerReleaseTest, TheProxyIsToldTheStoredFile) {
  ReleasedFleet fleet;
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", fleet.Release("first", {{"a.txt", "abc"}})}));
  jov_server::ServerSettings settings = fleet.Settings();
  settings.accelRedirect = "/_jov_internal";
  RunningServer server(settings);
  httplib::Client client("127.0.0.1", server.Server().Port());
  auto login = client.Post(kPathUpdateCheck, Utf16ToUtf8(Login("JOV-R1-1")), "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  const std::string cookie = login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));
  auto file = client.Post(kPathGetFile, {{"Cookie", cookie}}, "f=0", "application/x-www-form-urlencoded");
  ASSERT_TRUE(file);
  // SHA-256 of "abc".
  EXPECT_EQ(file->get_header_value("X-Accel-Redirect"),
            "/_jov_internal/store/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
