// The server serving releases from the content store: each device gets
// the whole release of its group (or its pin), a change of group or
// release takes effect at the next check, and the downloads are the
// stored bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <zstd.h>

#include "protocol/file_forms.h"
#include "protocol/list_record.h"
#include "released_fleet.h"
#include "update/md5.h"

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

// A release's file comes in the form the request says it takes: a patch
// from the base whose MD5 it names when one was made for it, else the
// compressed form, else the whole file; a request without the fields (an
// older tool) gets the whole file, as before.
TEST(ServerReleaseTest, TheFewestBytesMadeInAdvanceForWhatTheToolTakes) {
  std::string v1;
  std::string v2;
  for (int line = 0; line < 3000; ++line) {
    v1 += "tile " + std::to_string(line) + "\n";
    v2 += "tile " + std::to_string(line) + (line == 1500 ? " changed\n" : "\n");
  }
  ReleasedFleet fleet;
  const std::int64_t first = fleet.Release("first", {{"a.txt", v1}});
  const std::int64_t second = fleet.Release("second", {{"a.txt", v2}});
  const jov_server::FormReport made = fleet.MakeForms(second);
  ASSERT_EQ(made.patches, 1u);
  ASSERT_EQ(made.compressed, 1u);
  ASSERT_TRUE(fleet.Db().SetGroup({"default", 0, "", second}));
  (void)first;
  RunningServer server(fleet.Settings());

  Md5Context md5;
  Md5Init(&md5);
  Md5Update(&md5, reinterpret_cast<const unsigned char*>(v1.data()), static_cast<std::uint32_t>(v1.size()));
  Md5Final(&md5);
  std::string v1Md5;
  for (const unsigned char byte : md5.digest) v1Md5 += "0123456789abcdef"[byte >> 4], v1Md5 += "0123456789abcdef"[byte & 15];
  const std::string otherMd5(32, '0');

  // What a frame decodes to, from `base` when it is a patch.
  const auto decoded = [](const std::string& frame, const std::string* base) {
    std::string out(1 << 20, '\0');
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 28);
    if (base != nullptr) ZSTD_DCtx_refPrefix(context, base->data(), base->size());
    const std::size_t size = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
    ZSTD_freeDCtx(context);
    return ZSTD_isError(size) ? std::string("not a frame") : out.substr(0, size);
  };
  const struct {
    const char* name;
    std::vector<std::string> fields;
    const char* form;
    const std::string* base;  // the frame's prefix; null: no frame
  } cases[] = {
      {"an older tool", {}, "whole", nullptr},
      {"both forms, the base the patch was made from", {"X-Jov-Accept: zstd, patch", "X-Jov-Base-MD5: " + v1Md5},
       "patch", &v1},
      {"the base's digest in capitals", {"X-Jov-Accept: zstd, patch", "X-Jov-Base-MD5: " + [&] {
         std::string upper = v1Md5;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()},
       "patch", &v1},
      {"a base no patch was made from", {"X-Jov-Accept: zstd, patch", "X-Jov-Base-MD5: " + otherMd5}, "zstd", nullptr},
      {"no base", {"X-Jov-Accept: zstd, patch"}, "zstd", nullptr},
      {"patches only, without a base", {"X-Jov-Accept: patch"}, "whole", nullptr},
      {"a base but no form taken", {"X-Jov-Base-MD5: " + v1Md5}, "whole", nullptr},
      {"a digest that is not one", {"X-Jov-Accept: zstd, patch", "X-Jov-Base-MD5: ../../" + v1Md5}, "zstd", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpTransfer device;
    ASSERT_EQ(Post(device, server.Base() + kPathUpdateCheck, Login("JOV-R1-1")).status, 200);
    for (const std::string& field : c.fields) ASSERT_TRUE(device.AddHeader(field));
    const Reply reply = Post(device, server.Base() + kPathGetFile, u"f=0");
    EXPECT_EQ(device.ReplyHeader("X-Jov-Form"), c.form);
    ASSERT_EQ(reply.body.substr(0, 2), "BF");
    const std::string bytes = reply.body.substr(2);
    if (std::string(c.form) == "whole") {
      EXPECT_TRUE(bytes == v2);
    } else {
      EXPECT_LT(bytes.size(), v2.size() / 4);
      EXPECT_TRUE(decoded(bytes, c.base) == v2);
    }
  }
}

}  // namespace
