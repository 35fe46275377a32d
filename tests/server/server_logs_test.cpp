// Device logs uploaded into the log store, and the names and folder values
// that must never lead out of the device's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <httplib.h>

#include <set>

#include "server_fixture.h"

using namespace server_testing;

namespace {

std::set<std::string> FilesBelow(const std::filesystem::path& root) {
  std::set<std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    files.insert(item.path().lexically_relative(root).generic_string() + (item.is_directory() ? "/" : ""));
  }
  return files;
}

// Logged in, with the log requests' session.
struct LoggedIn {
  explicit LoggedIn(const std::function<void(jov_server::ServerSettings&)>& adjust = {})
      : served({{"a.txt", "alpha"}}, adjust), base(served.server->Base()) {
    EXPECT_EQ(Post(transfer, base + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  }
  std::filesystem::path Device() const { return served.folder.Logs() / kSerial; }

  ServedCatalog served;
  std::string base;
  CHttpTransfer transfer;
};

TEST(ServerLogsTest, UploadedLogLandsInTheAnnouncedFolderByteForByte) {
  LoggedIn session;
  // NULs and all; past 1 MiB, so that libcurl asks "Expect: 100-continue".
  std::string content;
  for (int i = 0; i < 3000000; ++i) content.push_back(static_cast<char>((i * 7919) & 0xFF));
  const std::filesystem::path file = session.served.folder.Root() / "card.log";
  testing_support::WriteFileBytes(file, content);

  // Before any announcement: the device's log folder itself.
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "top.log").status, 200);
  EXPECT_EQ(Post(session.transfer, session.base + kPathLogSetDir, LogFolderParameters(u"A/B \u00e4")).status, 200);
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "2024-01-02 run.log").status, 200);

  EXPECT_EQ(testing_support::ReadFileBytes(session.Device() / "top.log"), content);
  EXPECT_EQ(testing_support::ReadFileBytes(session.Device() / "A" / "B \xc3\xa4" / "2024-01-02 run.log"), content);
  EXPECT_EQ(FilesBelow(session.served.folder.Logs()),
            (std::set<std::string>{std::string(kSerial) + "/", std::string(kSerial) + "/top.log",
                                   std::string(kSerial) + "/A/", std::string(kSerial) + "/A/B \xc3\xa4/",
                                   std::string(kSerial) + "/A/B \xc3\xa4/2024-01-02 run.log"}));
}

TEST(ServerLogsTest, UploadsLeftByAStoppedServerAreSweptAndLiveOnesKept) {
  LoggedIn session;
  const std::filesystem::path file = session.served.folder.Root() / "card.log";
  testing_support::WriteFileBytes(file, "log");
  std::filesystem::create_directories(session.Device());
  // One a killed instance left an hour ago, one another instance is
  // writing now, and a user's file of a like name that is a folder.
  const std::filesystem::path stale = session.Device() / ".upload-00000000000000aa";
  const std::filesystem::path live = session.Device() / ".upload-00000000000000bb";
  testing_support::WriteFileBytes(stale, "half a log");
  testing_support::WriteFileBytes(live, "half a log");
  std::filesystem::create_directories(session.Device() / ".upload-folder");
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "a.log").status, 200);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::is_directory(session.Device() / ".upload-folder"));
  EXPECT_EQ(testing_support::ReadFileBytes(session.Device() / "a.log"), "log");
}

TEST(ServerLogsTest, TraversalInNamesAndFolderValuesIsRefused) {
  LoggedIn session;
  const std::filesystem::path file = session.served.folder.Root() / "card.log";
  testing_support::WriteFileBytes(file, "log");
  const std::string upload = session.base + kPathLogUpload;
  const std::string setDir = session.base + kPathLogSetDir;

  const char16_t* badFolders[] = {u"..",   u"../other", u"A/../../x",    u"/etc",
                                  u"A//B", u"./A",      u"A\\..\\..\\x", u"A/\u0001"};
  for (const char16_t* value : badFolders) {
    const std::string shown(value, value + std::char_traits<char16_t>::length(value));
    EXPECT_EQ(Post(session.transfer, setDir, LogFolderParameters(value)).status, 400) << shown;
    // Files that follow a refused folder are refused too, not put elsewhere.
    EXPECT_EQ(Upload(session.transfer, upload, file, "after.log").status, 400) << shown;
  }
  // A NUL inside the value, which the form encoding carries as %00.
  EXPECT_EQ(Post(session.transfer, setDir, u"dir=A%00B").status, 400);

  ASSERT_EQ(Post(session.transfer, setDir, LogFolderParameters(u"ok")).status, 200);
  const std::string badNames[] = {"../escape.log",  "../../../escape.log", "a/b.log", "..", ".", "",
                                  "..\\escape.log", "/tmp/escape.log"};
  for (const std::string& name : badNames) {
    EXPECT_EQ(Upload(session.transfer, upload, file, name).status, 400) << name;
  }

  // Nothing but the one good folder was made, and no file anywhere.
  EXPECT_EQ(FilesBelow(session.served.folder.Logs()),
            (std::set<std::string>{std::string(kSerial) + "/", std::string(kSerial) + "/ok/"}));
  EXPECT_EQ(FilesBelow(session.served.folder.Root()).count("escape.log"), 0u);
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.log"));
}

TEST(ServerLogsTest, UploadsAreBoundedBySize) {
  LoggedIn session([](jov_server::ServerSettings& s) { s.maxUpload = 64 * 1024; });
  const std::filesystem::path small = session.served.folder.Root() / "small.log";
  const std::filesystem::path large = session.served.folder.Root() / "large.log";
  testing_support::WriteFileBytes(small, std::string(64 * 1024, 's'));
  testing_support::WriteFileBytes(large, std::string(200 * 1024, 'l'));
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, small, "small.log").status, 200);
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, large, "large.log").status, 413);
  EXPECT_TRUE(std::filesystem::exists(session.Device() / "small.log"));
  EXPECT_FALSE(std::filesystem::exists(session.Device() / "large.log"));

  // The connection stays usable after a refusal.
  EXPECT_EQ(Post(session.transfer, session.base + kPathGetFile, GetFileParameters(0)).body, "BFalpha");

  // A form body past a few KiB is refused before it is read (the tool's
  // own transfer sends no body that large).
  httplib::Client other("127.0.0.1", session.served.server->Server().Port());
  const auto refused =
      other.Post(kPathLogSetDir, "dir=" + std::string(20000, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST(ServerLogsTest, DepthAndQuotasAreBoundedWithAClearStatus) {
  LoggedIn session([](jov_server::ServerSettings& s) {
    s.logQuotaBytes = 100;
    s.logQuotaEntries = 4;
  });
  const std::string setDir = session.base + kPathLogSetDir;
  const std::string upload = session.base + kPathLogUpload;

  // One value of 512 nested folders makes none of them.
  std::u16string deep;
  for (int i = 0; i < 512; ++i) deep += i == 0 ? u"a" : u"/a";
  EXPECT_EQ(Post(session.transfer, setDir, LogFolderParameters(deep)).status, 400);
  EXPECT_FALSE(std::filesystem::exists(session.Device() / "a"));

  const std::filesystem::path file = session.served.folder.Root() / "sixty.log";
  testing_support::WriteFileBytes(file, std::string(60, 'x'));
  ASSERT_EQ(Post(session.transfer, setDir, LogFolderParameters(u"")).status, 200);
  EXPECT_EQ(Upload(session.transfer, upload, file, "one.log").status, 200);
  // Past the byte quota: refused whole, with its own status.
  const Reply bytes = Upload(session.transfer, upload, file, "two.log");
  EXPECT_EQ(bytes.status, 507);
  EXPECT_NE(bytes.body.find("quota"), std::string::npos) << bytes.body;
  EXPECT_FALSE(std::filesystem::exists(session.Device() / "two.log"));

  // Past the quota of files and folders.
  EXPECT_EQ(Post(session.transfer, setDir, LogFolderParameters(u"b/c")).status, 200);
  EXPECT_EQ(Post(session.transfer, setDir, LogFolderParameters(u"d/e/f")).status, 507);
  EXPECT_EQ(FilesBelow(session.Device()), (std::set<std::string>{"one.log", "b/", "b/c/"}));
}

TEST(ServerLogsTest, LinksUnderTheLogsFolderAreNotFollowedAndRepliesNameNoServerPath) {
  LoggedIn session;
  const std::filesystem::path outside = session.served.folder.Root() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(session.Device());
  std::filesystem::create_directory_symlink(outside, session.Device() / "A");
  const std::filesystem::path file = session.served.folder.Root() / "device.log";
  testing_support::WriteFileBytes(file, "log");

  const Reply folder = Post(session.transfer, session.base + kPathLogSetDir, LogFolderParameters(u"A/B"));
  EXPECT_GE(folder.status, 400);
  EXPECT_EQ(folder.body.find(session.served.folder.Root().string()), std::string::npos) << folder.body;
  EXPECT_GE(Upload(session.transfer, session.base + kPathLogUpload, file, "x.log").status, 400);

  // A device folder that is itself a link is not entered either.
  std::filesystem::remove(session.Device() / "A");
  std::filesystem::rename(session.Device(), session.served.folder.Root() / "moved");
  std::filesystem::create_directory_symlink(outside, session.Device());
  EXPECT_GE(Post(session.transfer, session.base + kPathLogSetDir, LogFolderParameters(u"")).status, 400);
  EXPECT_GE(Upload(session.transfer, session.base + kPathLogUpload, file, "y.log").status, 400);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
