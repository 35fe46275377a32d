// Logins, sessions and the addresses the server hands out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "raw_client.h"
#include "server/auth/login_throttle.h"
#include "server_fixture.h"
#include "support/server_clock_testing.h"
#include "keyed_storage.h"

using namespace server_testing;

namespace {

double SecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ServerSessionTest, WrongPasswordAndUnknownSerialGetTheSameRefusal) {
  ServedCatalog served({{"a.txt", "a"}});
  const std::string base = served.server->Base();
  struct Case {
    const char* what;
    std::u16string serial, password;
  };
  const Case cases[] = {
      {"wrong password", u"JOV-000123", u"s3cret"},
      {"unknown serial", u"JOV-999999", kPassword},
      {"traversal as serial", u"../JOV-000123", kPassword},
      {"empty login", u"", u""},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CHttpTransfer transfer;
    const Reply reply = Post(transfer, base + kPathUpdateCheck, LoginParameters(c.serial, c.password));
    ASSERT_GE(reply.body.size(), 2u);
    EXPECT_EQ(reply.body[0], 'I');
    if (first.empty()) first = reply.body;
    EXPECT_EQ(reply.body, first);
    // No session came with the refusal.
    EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(0)).status, 403);
  }

  // An unknown serial costs the same hash verification as a wrong password:
  // the answer time does not tell which serial numbers exist.
  std::vector<double> known;
  std::vector<double> unknown;
  for (int i = 0; i < 3; ++i) {
    CHttpTransfer transfer;
    known.push_back(SecondsOf([&] { Post(transfer, base + kPathUpdateCheck, LoginParameters(u"JOV-000123", u"x")); }));
    unknown.push_back(SecondsOf([&] { Post(transfer, base + kPathUpdateCheck, LoginParameters(u"JOV-4", u"x")); }));
  }
  std::sort(known.begin(), known.end());
  std::sort(unknown.begin(), unknown.end());
  EXPECT_GT(unknown[1], known[1] / 4) << "known " << known[1] << " s, unknown " << unknown[1] << " s";
}

TEST(ServerSessionTest, RequestsWithoutASessionAreRefused) {
  ServedCatalog served({{"a.txt", "secret content"}});
  const std::string base = served.server->Base();
  const std::filesystem::path log = served.folder.Root() / "device.log";
  testing_support::WriteFileBytes(log, "log");

  CHttpTransfer stranger;
  const Reply download = Post(stranger, base + kPathGetFile, GetFileParameters(0));
  EXPECT_EQ(download.status, 403);
  EXPECT_EQ(download.body.find("secret"), std::string::npos);
  EXPECT_EQ(Post(stranger, base + kPathLogSetDir, LogFolderParameters(u"A")).status, 403);
  EXPECT_EQ(Upload(stranger, base + kPathLogUpload, log, "device.log").status, 403);
  // The refused upload's unread body does not spoil the next request.
  EXPECT_EQ(Post(stranger, base + kPathGetFile, GetFileParameters(0)).status, 403);

  // A made-up session id is no session either.
  curl_easy_setopt(stranger.handle, CURLOPT_COOKIE,
                   "JOVSESSION=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(Post(stranger, base + kPathGetFile, GetFileParameters(0)).status, 403);
  EXPECT_FALSE(std::filesystem::exists(served.folder.Logs() / kSerial));
}

TEST(ServerSessionTest, SessionCarriesTheUpdateUntilItsEndRequest) {
  ServedCatalog served({{"a.txt", "alpha"}});
  const std::string base = served.server->Base();
  CHttpTransfer transfer;
  const Reply list = Post(transfer, base + kPathUpdateCheck, LoginParameters());
  ASSERT_EQ(list.body.substr(0, 1), "L");

  // The cookie is HttpOnly and carries at least 128 random bits.
  struct curl_slist* cookies = nullptr;
  curl_easy_getinfo(transfer.handle, CURLINFO_COOKIELIST, &cookies);
  ASSERT_NE(cookies, nullptr);
  const std::string line = cookies->data;
  curl_slist_free_all(cookies);
  EXPECT_EQ(line.rfind("#HttpOnly_", 0), 0u) << line;
  const std::string value = line.substr(line.rfind('\t') + 1);
  EXPECT_GE(value.size(), 32u);

  EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(0)).body, "BFalpha");
  EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(-1)).status, 200);
  // The end request ended it, whatever the client does with its cookie.
  curl_easy_setopt(transfer.handle, CURLOPT_COOKIE, ("JOVSESSION=" + value).c_str());
  EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(0)).status, 403);
}

TEST(ServerSessionTest, IdleSessionExpires) {
  ServedCatalog served({{"a.txt", "alpha"}},
                       [](jov_server::ServerSettings& s) { s.sessionIdle = std::chrono::seconds(60); });
  const std::string base = served.server->Base();
  CHttpTransfer transfer;
  ASSERT_EQ(Post(transfer, base + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  server_clock_testing::MovedClock clock;
  clock.Advance(std::chrono::seconds(50));
  EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(0)).body, "BFalpha");  // use restarts the clock
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Post(transfer, base + kPathGetFile, GetFileParameters(0)).status, 403);
}

TEST(ServerSessionTest, NewerClientAndManualAreHandedOutByAddress) {
  const std::string client = std::string(
                                 "\x7f"
                                 "ELF new client",
                                 15) +
                             std::string(70000, '\x01');
  const std::string manual = "%PDF-1.4 manual";
  ServedCatalog served({{"a.txt", "alpha"}}, [&](jov_server::ServerSettings& s) {
    const std::filesystem::path root = s.catalog.parent_path();
    testing_support::WriteFileBytes(root / "jov-r.exe", client);
    testing_support::WriteFileBytes(root / "JOV-R manual.pdf", manual);
    s.client = root / "jov-r.exe";
    s.clientVersion = 304;
    s.manual = root / "JOV-R manual.pdf";
  });
  const std::string base = served.server->Base();

  // Version 303 asks: the announcement, whose address starts at offset 15.
  CHttpTransfer transfer;
  const Reply announcement = Post(transfer, base + kPathUpdateCheck, LoginParameters());
  ASSERT_GE(announcement.body.size(), 22u);
  EXPECT_EQ(announcement.body.substr(0, 22), "Client Update: http://");
  const std::string clientAddress = announcement.body.substr(15);
  EXPECT_LE(clientAddress.size(), 499u);
  CHttpTransfer clientDownload;  // no cookies, as the tool fetches it
  EXPECT_EQ(Get(clientDownload, clientAddress).body, client);

  // A client as new as the offered one gets the list.
  EXPECT_EQ(
      Post(transfer, base + kPathUpdateCheck, u"serial=JOV-000123&pwd=" + FormEncode(kPassword) + u"&clientversion=304")
          .body.substr(0, 1),
      "L");

  // The manual: refused without the right password, else its address.
  CHttpTransfer query;
  EXPECT_EQ(Post(query, base + kPathManual, ManualQueryParameters(u"JOV-000123", u"wrong")).body.substr(0, 1), "I");
  const Reply where = Post(query, base + kPathManual, ManualQueryParameters(u"JOV-000123", kPassword));
  ASSERT_EQ(where.body.rfind("PDF AT: http://", 0), 0u) << where.body;
  const std::string manualAddress = where.body.substr(8);
  EXPECT_EQ(manualAddress.substr(manualAddress.rfind('/') + 1), "JOV-R%20manual.pdf");
  CHttpTransfer manualDownload;
  EXPECT_EQ(Get(manualDownload, manualAddress).body, manual);
}

TEST(ServerSessionTest, PublicBaseNamesTheAddresses) {
  ServedCatalog served({{"a.txt", "alpha"}}, [&](jov_server::ServerSettings& s) {
    testing_support::WriteFileBytes(s.catalog.parent_path() / "m.pdf", "%PDF");
    s.manual = s.catalog.parent_path() / "m.pdf";
    s.publicBase = "http://updates.example:8081/jov";
  });
  CHttpTransfer query;
  EXPECT_EQ(Post(query, served.server->Base() + kPathManual, ManualQueryParameters(u"JOV-000123", kPassword)).body,
            "PDF AT: http://updates.example:8081/jov/files/manual/m.pdf");
}

TEST(ServerSessionTest, SessionsEndWithTheirAccountAndTheirLifetime) {
  ServedCatalog served({{"a.txt", "alpha"}});
  const std::string base = served.server->Base();
  const std::filesystem::path accounts = served.folder.AccountsFile();
  std::string error;

  // A new password ends the sessions of the old one.
  CHttpTransfer old;
  ASSERT_EQ(Post(old, base + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  ASSERT_TRUE(jov_server::SetAccountPassword(accounts, kSerial, "a-new-password", error)) << error;
  EXPECT_EQ(Post(old, base + kPathGetFile, GetFileParameters(0)).status, 403);

  // So does the removal of the account.
  CHttpTransfer current;
  ASSERT_EQ(Post(current, base + kPathUpdateCheck, LoginParameters(u"JOV-000123", u"a-new-password")).body.substr(0, 1),
            "L");
  EXPECT_EQ(Post(current, base + kPathGetFile, GetFileParameters(0)).body, "BFalpha");
  {
    std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(accounts, error);
    ASSERT_TRUE(storage && storage->RemoveAccount(kSerial)) << error;
  }
  EXPECT_EQ(Post(current, base + kPathGetFile, GetFileParameters(0)).status, 403);
  EXPECT_EQ(Post(current, base + kPathLogSetDir, LogFolderParameters(u"A")).status, 403);

  // A session in use still ends after its lifetime.
  ASSERT_TRUE(jov_server::SetAccountPassword(accounts, kSerial, ServedCatalog::Utf8(kPassword), error)) << error;
  CHttpTransfer busy;
  ASSERT_EQ(Post(busy, base + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  server_clock_testing::MovedClock clock;
  for (int step = 0; step < 71; ++step) {  // 11 h 50 min, never idle for long
    clock.Advance(std::chrono::minutes(10));
    ASSERT_EQ(Post(busy, base + kPathGetFile, GetFileParameters(0)).status, 200) << "step " << step;
  }
  clock.Advance(std::chrono::minutes(11));
  EXPECT_EQ(Post(busy, base + kPathGetFile, GetFileParameters(0)).status, 403);
}

TEST(ServerSessionTest, OneAccountCannotPushOtherDevicesOut) {
  ServerFolder folder;
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(folder.AccountsFile(), error);
  ASSERT_TRUE(storage) << error;
  jov_server::SessionStore sessions(*storage, folder.Catalog(), std::chrono::seconds(900), std::chrono::hours(12), 16);
  const std::string other = sessions.Create("JOV-2", "", nullptr).value();
  std::vector<std::string> mine;
  for (int i = 0; i < 100; ++i) mine.push_back(sessions.Create("JOV-1", "", nullptr).value());
  EXPECT_TRUE(sessions.Touch(other).has_value());
  EXPECT_TRUE(sessions.Touch(mine.back()).has_value());
  EXPECT_FALSE(sessions.Touch(mine.front()).has_value());
  EXPECT_EQ(sessions.Count(), 17u);
}

TEST(ServerSessionTest, AddressesNeverComeFromTheHostHeader) {
  ServedCatalog served({{"a.txt", "alpha"}}, [&](jov_server::ServerSettings& s) {
    testing_support::WriteFileBytes(s.catalog.parent_path() / "m.pdf", "%PDF");
    s.manual = s.catalog.parent_path() / "m.pdf";
  });
  const int port = served.server->Server().Port();
  RawClient client(port);
  const std::string form = "serial=JOV-000123&pwd=" + ServedCatalog::Utf8(FormEncode(kPassword));
  client.Send("POST /script/manual.php HTTP/1.1\r\nHost: evil.example\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n\r\n" + form);
  const std::string reply = client.Read(std::chrono::seconds(5));
  EXPECT_NE(reply.find("PDF AT: http://127.0.0.1:" + std::to_string(port) + "/files/manual/m.pdf"), std::string::npos)
      << reply;

  // On a public address the maker must say how devices reach the server.
  ServerFolder folder;
  jov_server::ServerSettings settings = folder.Settings();
  settings.listen = "0.0.0.0";
  jov_server::UpdateServer server(settings);
  std::string error;
  EXPECT_FALSE(server.Start(error));
  EXPECT_NE(error.find("--public-base"), std::string::npos) << error;
}

TEST(ServerSessionTest, ShortPasswordsAndForgedSerialsAreRefused) {
  ServerFolder folder;
  std::string error;
  EXPECT_FALSE(jov_server::SetAccountPassword(folder.AccountsFile(), kSerial, "short", error));
  EXPECT_TRUE(jov_server::SetAccountPassword(folder.AccountsFile(), kSerial, "long-enough", error)) << error;

  // A serial that is not a valid one cannot forge fields or lines in the
  // request log: spaces, C1 controls and bidi marks are escaped.
  const std::string logged = jov_server::SerialForLog("JOV-1 200 0 ok\xc2\x85\xe2\x80\xae\"x");
  for (const char c : logged) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte > 0x20 && byte < 0x7F) << logged;
  }
  EXPECT_EQ(logged.rfind("serial=\"", 0), 0u) << logged;
  EXPECT_EQ(jov_server::SerialForLog("JOV-000123"), "serial=JOV-000123");
}

TEST(ServerSessionTest, ThrottleLocksTheGuessingPairAndAddressNeverTheDeviceWhereItLogsIn) {
  using jov_server::LoginGate;
  ServerFolder folder;
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(folder.AccountsFile(), error);
  ASSERT_TRUE(storage) << error;
  jov_server::LoginThrottle throttle(*storage);
  server_clock_testing::MovedClock clock;
  // Five free failures of a serial from one address, then a lock of that
  // pair that grows; the serial from elsewhere and others from there go on.
  for (int i = 0; i < 5; ++i) throttle.Failed("JOV-1", "192.0.2.1");
  EXPECT_EQ(throttle.Check("JOV-1", "192.0.2.1"), LoginGate::kOpen);
  throttle.Failed("JOV-1", "192.0.2.1");
  EXPECT_EQ(throttle.Check("JOV-1", "192.0.2.1"), LoginGate::kLocked);
  EXPECT_EQ(throttle.Check("JOV-1", "198.51.100.7"), LoginGate::kOpen) << "the device elsewhere is not locked out";
  EXPECT_EQ(throttle.Check("JOV-2", "192.0.2.1"), LoginGate::kOpen);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(throttle.Check("JOV-1", "192.0.2.1"), LoginGate::kOpen);
  throttle.Failed("JOV-1", "192.0.2.1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(throttle.Check("JOV-1", "192.0.2.1"), LoginGate::kLocked) << "the second lock is longer than the first";

  // An address guessing many serials is locked after its own free tries,
  // for every serial; other addresses are not.
  for (int i = 0; i < 30; ++i) throttle.Failed("JOV-X" + std::to_string(i), "203.0.113.5");
  EXPECT_EQ(throttle.Check("JOV-3", "203.0.113.5"), LoginGate::kOpen);
  throttle.Failed("JOV-X30", "203.0.113.5");
  EXPECT_EQ(throttle.Check("JOV-3", "203.0.113.5"), LoginGate::kLocked);
  EXPECT_EQ(throttle.Check("JOV-3", "192.0.2.9"), LoginGate::kOpen);

  // One serial guessed from many addresses: past 100 failures it is locked
  // for addresses it never logged in from, never where it did.
  throttle.Succeeded("JOV-5", "192.0.2.50");
  for (int i = 0; i < 101; ++i) throttle.Failed("JOV-5", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_EQ(throttle.Check("JOV-5", "198.51.100.99"), LoginGate::kLocked);
  EXPECT_EQ(throttle.Check("JOV-5", "192.0.2.50"), LoginGate::kOpen);

  // A loopback peer is the proxy every device comes through: its address
  // is not counted, only each serial's failures through it.
  for (int i = 0; i < 100; ++i) throttle.Failed("JOV-Y" + std::to_string(i), "");
  EXPECT_EQ(throttle.Check("JOV-4", ""), LoginGate::kOpen);

  // A database that cannot be asked is an outage, never a lock.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(folder.AccountsFile().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE login_failures", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(throttle.Check("JOV-6", "192.0.2.1"), LoginGate::kUnavailable);
}

TEST(ServerSessionTest, AddressesAreCountedAsTheirSubscriberHoldsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"127.0.0.1", ""},
      {"127.1.2.3", ""},
      {"::1", ""},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.1", ""},
      // One subscriber holds a /64: its addresses count as one.
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(jov_server::ThrottledAddress(peer), key) << peer;
}

// The session cookie is Secure when the device came over TLS, which only a
// trusted proxy may say.
TEST(ServerSessionTest, TheSessionCookieIsSecureOverTls) {
  struct Case {
    bool trusted;
    const char* proto;
    bool secure;
  };
  const Case cases[] = {{true, "https", true}, {true, "http", false}, {true, "", false}, {false, "https", false}};
  for (const Case& c : cases) {
    ServedCatalog served({{"a.txt", "alpha"}}, [&](jov_server::ServerSettings& s) {
      if (c.trusted) s.trustedProxies = {"127.0.0.1"};
    });
    httplib::Client client("127.0.0.1", served.server->Server().Port());
    httplib::Headers headers;
    if (*c.proto != '\0') headers.emplace("X-Forwarded-Proto", c.proto);
    const auto reply = client.Post(kPathUpdateCheck, headers, LoginForm(), "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    const std::string cookie = reply->get_header_value("Set-Cookie");
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << c.trusted << " " << c.proto << ": " << cookie;
  }
}

// The real server behind a trusted proxy: strangers fail logins under a
// device's serial from several addresses, as fast as they are answered;
// the device still logs in from the address it updates from.
TEST(ServerSessionTest, StrangersGuessingASerialDoNotLockItsDeviceOut) {
  ServedCatalog served({{"a.txt", "alpha"}},
                       [](jov_server::ServerSettings& s) { s.trustedProxies = {"127.0.0.1"}; });
  httplib::Client client("127.0.0.1", served.server->Server().Port());
  const auto login = [&](const std::string& address, const std::string& password) {
    const auto reply = client.Post(kPathUpdateCheck, {{"X-Real-IP", address}},
                                   "serial=" + std::string(kSerial) + "&pwd=" + password + "&clientversion=303",
                                   "application/x-www-form-urlencoded");
    return reply ? reply->body.substr(0, 1) : std::string("?");
  };
  const std::string right = Utf16ToUtf8(FormEncode(kPassword));
  ASSERT_EQ(login("192.0.2.10", right), "L");  // the device, where it logs in every day
  for (int round = 0; round < 30; ++round) {
    for (const char* stranger : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "203.0.113.4", "203.0.113.5"}) {
      EXPECT_EQ(login(stranger, "guess" + std::to_string(round)), "I");
    }
  }
  EXPECT_EQ(login("192.0.2.10", right), "L");
}

}  // namespace
