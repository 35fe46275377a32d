// Device logs uploaded into the log store, and the names and folder values
// that must never lead out of the device's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <httplib.h>
#include <sqlite3.h>

#include <set>
#include <vector>
#include <memory>
#include <thread>
#include <map>

#include "server/logs/log_store.h"
#include "server/storage/storage.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "keyed_storage.h"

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
  // writing now, a user's folder of a like name, and a device's own log
  // stored an hour ago under a name like an upload's (acknowledged: never
  // swept).
  const auto hourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const std::filesystem::path stale = session.Device() / ".upload\\00000000000000aa";
  const std::filesystem::path live = session.Device() / ".upload\\00000000000000bb";
  const std::filesystem::path acknowledged = session.Device() / ".upload-00000000000000cc";
  testing_support::WriteFileBytes(stale, "half a log");
  testing_support::WriteFileBytes(live, "half a log");
  testing_support::WriteFileBytes(acknowledged, "a device's log");
  std::filesystem::create_directories(session.Device() / ".upload\\folder");
  std::filesystem::last_write_time(stale, hourAgo);
  std::filesystem::last_write_time(acknowledged, hourAgo);

  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "a.log").status, 200);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::is_directory(session.Device() / ".upload\\folder"));
  EXPECT_EQ(testing_support::ReadFileBytes(acknowledged), "a device's log");
  EXPECT_EQ(testing_support::ReadFileBytes(session.Device() / "a.log"), "log");
}

TEST(ServerLogsTest, ALogIsNeverStoredOverAnotherNorTwice) {
  LoggedIn session;
  const std::string upload = session.base + kPathLogUpload;
  const std::filesystem::path file = session.served.folder.Root() / "card.log";
  const auto send = [&](const std::string& content, const std::string& name) {
    testing_support::WriteFileBytes(file, content);
    return Upload(session.transfer, upload, file, name).status;
  };
  ASSERT_EQ(Post(session.transfer, session.base + kPathLogSetDir, LogFolderParameters(u"day1")).status, 200);
  EXPECT_EQ(send("first", "same.log"), 200);
  EXPECT_EQ(send("first", "same.log"), 200);   // sent again: stored once
  EXPECT_EQ(send("second", "same.log"), 200);  // other bytes: beside it
  EXPECT_EQ(send("third", "same.log"), 200);
  EXPECT_EQ(send("second", "same.log"), 200);  // matches the copy, not stored again
  EXPECT_EQ(send("", "same.log"), 200);        // an empty log differs from every one
  const std::filesystem::path day1 = session.Device() / "day1";
  EXPECT_EQ(FilesBelow(day1), (std::set<std::string>{"same.log", "same (2).log", "same (3).log", "same (4).log"}));
  EXPECT_EQ(testing_support::ReadFileBytes(day1 / "same.log"), "first");
  EXPECT_EQ(testing_support::ReadFileBytes(day1 / "same (2).log"), "second");
  EXPECT_EQ(testing_support::ReadFileBytes(day1 / "same (3).log"), "third");
  EXPECT_EQ(testing_support::ReadFileBytes(day1 / "same (4).log"), "");

  // The index and the device's totals count each stored log once.
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(session.served.folder.AccountsFile(), error);
  ASSERT_TRUE(storage) << error;
  const auto logs = storage->Logs(kSerial);
  ASSERT_TRUE(logs);
  std::set<std::string> indexed;
  for (const jov_server::LogRecord& log : *logs) indexed.insert(log.path);
  EXPECT_EQ(indexed, (std::set<std::string>{"day1/same.log", "day1/same (2).log", "day1/same (3).log",
                                            "day1/same (4).log"}));
  const auto devices = storage->Devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_EQ(devices->front().logsReceived, 4u);
  EXPECT_EQ(devices->front().logBytes, 16u);
}

TEST(ServerLogsTest, NamesOfCopiesKeepTheExtensionAndFitOneName) {
  struct Case {
    std::string name;
    int copy;
    std::string expected;
  };
  const Case cases[] = {
      {"same.log", 2, "same (2).log"}, {"noext", 3, "noext (3)"},       {".hidden", 2, ".hidden (2)"},
      {"a.b.c", 2, "a.b (2).c"},       {"run.log.1", 12, "run.log (12).1"},
  };
  for (const Case& c : cases) EXPECT_EQ(jov_server::NameOfCopy(c.name, c.copy), c.expected) << c.name;

  // At the longest name: cut before the mark, never inside a character.
  std::string longest;
  while (longest.size() + 3 <= 251) longest += "\xe3\x81\x82";  // あ
  longest += ".log";
  ASSERT_LE(longest.size(), 255u);
  const std::string copy = jov_server::NameOfCopy(longest, 1000);
  EXPECT_LE(copy.size(), 255u);
  EXPECT_TRUE(copy.ends_with(" (1000).log")) << copy;
  EXPECT_EQ(jov_server::LogNameProblem(copy), "") << copy;
}

TEST(ServerLogsTest, ALogIsAcknowledgedOnlyOnceItsIndexRowIsCommitted) {
  LoggedIn session;
  const std::filesystem::path file = session.served.folder.Root() / "card.log";
  testing_support::WriteFileBytes(file, "diagnostics");
  // The index refuses rows, as a database that fails mid-way would.
  const auto onDatabase = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(session.served.folder.AccountsFile().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  onDatabase("CREATE TRIGGER refuse BEFORE INSERT ON logs BEGIN SELECT RAISE(FAIL, 'refused'); END");
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "a.log").status, 503);

  // Sent again once the database works: acknowledged, indexed, stored once.
  onDatabase("DROP TRIGGER refuse");
  EXPECT_EQ(Upload(session.transfer, session.base + kPathLogUpload, file, "a.log").status, 200);
  EXPECT_EQ(FilesBelow(session.Device()), (std::set<std::string>{"a.log"}));
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(session.served.folder.AccountsFile(), error);
  ASSERT_TRUE(storage) << error;
  const auto logs = storage->Logs(kSerial);
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ(logs->front().path, "a.log");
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

// Uploads of one device at once reserve their room before any byte is
// taken: together they never hold more than the quota, and past four at
// once the next is told to wait.
TEST(ServerLogsTest, TheQuotaHoldsForUploadsAtOnce) {
  constexpr std::size_t kLog = 2u << 20;
  struct Case {
    std::uint64_t quota;
    int ok, full, busy;  // replies 200, 507 and 429 expected
  };
  const Case cases[] = {
      {(kLog * 5) / 2, 2, 4, 0},  // room for two and a half of six
      {1ull << 30, 4, 0, 2},      // room for all, four at once
  };
  for (const Case& c : cases) {
    LoggedIn session([&](jov_server::ServerSettings& s) {
      s.logQuotaBytes = c.quota;
      s.maxUpload = kLog + 4096;
    });
    const int port = session.served.server->Server().Port();
    // The session's cookie, as the tool holds it.
    httplib::Client login("127.0.0.1", port);
    const auto reply = login.Post(kPathUpdateCheck, LoginForm(), "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    const std::string setCookie = reply->get_header_value("Set-Cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    const std::string boundary = "jovboundary7f3a";
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "f" + std::to_string(i) + ".log";
      bodies.push_back("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                       std::string(kLog, static_cast<char>('a' + i)) + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n--" + boundary +
                       "--\r\n");
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->Connected());
      const std::string head = "POST " + std::string(kPathLogUpload) + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                               "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                               "\r\nContent-Length: " + std::to_string(bodies.back().size()) + "\r\n\r\n";
      // Every upload has begun before any has ended.
      ASSERT_TRUE(clients.back()->Send(head + bodies.back().substr(0, 64 * 1024)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::map<int, int> statuses;
    for (int i = 0; i < 6; ++i) {
      std::string answer = clients[i]->Read(std::chrono::milliseconds(0));  // refused at once?
      if (answer.empty()) {
        clients[i]->Send(std::string_view(bodies[i]).substr(64 * 1024));
        // Until the status line is in: the connection itself stays open.
        for (int wait = 0; wait < 100 && StatusOf(answer) == 0; ++wait) {
          answer += clients[i]->Read(std::chrono::milliseconds(200));
        }
      }
      statuses[StatusOf(answer)] += 1;
    }
    EXPECT_EQ(statuses[200], c.ok) << c.quota;
    EXPECT_EQ(statuses[507], c.full) << c.quota;
    EXPECT_EQ(statuses[429], c.busy) << c.quota;
    std::uint64_t stored = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(session.Device())) {
      EXPECT_EQ(item.path().filename().string().find(".upload"), std::string::npos) << "no temporary stays";
      if (item.is_regular_file()) stored += item.file_size();
    }
    EXPECT_LE(stored, c.quota);
  }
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
