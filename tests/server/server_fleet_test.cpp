// The service as several instances run it: state shared through the
// database, downloads handed to the proxy in front, the client address a
// trusted proxy names, and the fleet's records with the status page that
// shows them.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>

#include "console_fleet.h"
#include "raw_client.h"
#include "release_signer.h"
#include "server/catalog/stored_list.h"
#include "server/fleet/fleet_report.h"
#include "server/http/client_address.h"
#include "server_fixture.h"
#include "keyed_storage.h"

using namespace server_testing;

namespace {

std::unique_ptr<jov_server::Storage> OpenState(const ServerFolder& folder) {
  std::string error;
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(folder.AccountsFile(), error);
  EXPECT_TRUE(storage) << error;
  return storage;
}

TEST(ServerFleetTest, AnyInstanceServesAnySessionAndTheFleetIsRecorded) {
  ServedCatalog served({{"a.txt", "alpha"}, {"b/c.txt", "charlie"}});
  RunningServer other(served.folder.Settings());  // a second instance on the same state
  const std::string first = served.server->Base();
  const std::string second = other.Base();

  // Logged in on one; the cookie works on the other (same host for curl).
  CHttpTransfer device;
  ASSERT_EQ(Post(device, first + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  EXPECT_EQ(Post(device, second + kPathGetFile, GetFileParameters(0)).body, "BFalpha");
  EXPECT_EQ(Post(device, first + kPathGetFile, GetFileParameters(1)).body, "BFcharlie");
  EXPECT_EQ(Post(device, second + kPathLogSetDir, LogFolderParameters(u"day1")).body, "OK");
  testing_support::TempCard card;
  card.Write("x.log", "log x");
  EXPECT_EQ(Upload(device, first + kPathLogUpload, card.Root() / "x.log", "x.log").body, "OK");
  EXPECT_EQ(testing_support::ReadFileBytes(served.folder.Logs() / kSerial / "day1" / "x.log"), "log x");

  std::unique_ptr<jov_server::Storage> state = OpenState(served.folder);
  auto devices = state->Devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_FALSE(devices->front().updateEnded);
  EXPECT_EQ(Post(device, second + kPathGetFile, GetFileParameters(-1)).status, 200);
  // The end request ends the session on every instance.
  EXPECT_EQ(Post(device, first + kPathGetFile, GetFileParameters(0)).status, 403);

  devices = state->Devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  const jov_server::DeviceRecord& d = devices->front();
  EXPECT_EQ(d.serial, kSerial);
  EXPECT_EQ(d.listEntries, 2u);
  EXPECT_EQ(d.listBytes, 12u);
  EXPECT_EQ(d.filesSent, 2u);
  EXPECT_EQ(d.bytesSent, 12u);
  EXPECT_TRUE(d.updateEnded);
  EXPECT_EQ(d.logsReceived, 1u);
  EXPECT_EQ(d.logBytes, 5u);
  const auto logs = state->Logs(kSerial);
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ(logs->front().path, "day1/x.log");

  // What `devices --json` prints of it is JSON a reader takes.
  const std::string json = jov_server::FleetJson(*devices);
  EXPECT_NE(json.find("\"serial\": \"JOV-000123\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"update_ended\": true"), std::string::npos) << json;
}

TEST(ServerFleetTest, TheProxySendsTheFilesTheServerDecidedOn) {
  ServedCatalog served({{"a b/ä%.bin", "alpha"}}, [](jov_server::ServerSettings& s) {
    testing_support::WriteFileBytes(s.catalog.parent_path() / "m.pdf", "%PDF");
    s.manual = s.catalog.parent_path() / "m.pdf";
    s.accelRedirect = "/_jov_internal";
  });
  httplib::Client client("127.0.0.1", served.server->Server().Port());
  const std::string form = "serial=JOV-000123&pwd=" + ServedCatalog::Utf8(FormEncode(kPassword)) + "&batch=1";
  auto login = client.Post(kPathUpdateCheck, form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  const std::string cookie = login->get_header_value("Set-Cookie").substr(0, 11 + 64);

  // The header as sent (httplib would decode it).
  const auto accelHeader = [&](const std::string& request) {
    RawClient raw(served.server->Server().Port());
    raw.Send(request);
    const std::string reply = raw.Read(std::chrono::seconds(5));
    const std::string name = "X-Accel-Redirect: ";
    const std::size_t at = reply.find(name);
    if (at == std::string::npos) return reply.substr(0, reply.find("\r\n"));
    return reply.substr(at + name.size(), reply.find("\r\n", at) - at - name.size());
  };
  EXPECT_EQ(accelHeader("POST /script/get.php HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nf=0"),
            "/_jov_internal/catalog/a%20b/%C3%A4%25.bin");
  EXPECT_EQ(accelHeader("GET /files/manual/m.pdf HTTP/1.1\r\nHost: x\r\n\r\n"),
            "/_jov_internal/manual/m.pdf");
  // The proxy adds "BF" and the bytes; a session is still needed, and
  // without one no file is named.
  auto file = client.Post(kPathGetFile, {{"Cookie", cookie}}, "f=0", "application/x-www-form-urlencoded");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "");
  auto refused = client.Post(kPathGetFile, "f=0", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->get_header_value("X-Accel-Redirect"), "");
}

TEST(ServerFleetTest, StatusPageNeedsAnOperatorsPasswordAndEscapesDeviceText) {
  ServedCatalog served({{"a.txt", "alpha"}});
  httplib::Client client("127.0.0.1", served.server->Server().Port());
  EXPECT_EQ(client.Get("/status")->status, 403) << "no operator yet: the page is off";

  std::unique_ptr<jov_server::Storage> state = OpenState(served.folder);
  std::string error;
  ASSERT_TRUE(jov_server::SetAdminPassword(*state, "admin-password-1", error)) << error;
  // A device reports a client version meant to run in the maker's browser.
  const std::string form = "serial=JOV-000123&pwd=" + ServedCatalog::Utf8(FormEncode(kPassword)) +
                           "&clientversion=%3Cscript%3E1";
  ASSERT_EQ(client.Post(kPathUpdateCheck, form, "application/x-www-form-urlencoded")->body.substr(0, 1), "L");

  auto asked = client.Get("/status");
  EXPECT_EQ(asked->status, 401);
  EXPECT_NE(asked->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
  client.set_basic_auth("admin", "wrong-password");
  EXPECT_EQ(client.Get("/status")->status, 401);
  client.set_basic_auth("other", "admin-password-1");
  EXPECT_EQ(client.Get("/status")->status, 401);

  client.set_basic_auth("admin", "admin-password-1");
  auto page = client.Get("/status");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<td>JOV-000123</td>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;1"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  // Named operators of either role see it with their own password, and a
  // removed one no longer does.
  ASSERT_TRUE(jov_server::SetOperatorPassword(*state, "vera", "viewer", "viewer-password", error)) << error;
  ASSERT_TRUE(jov_server::SetOperatorPassword(*state, "otto", "operator", "operator-password", error)) << error;
  const struct {
    const char* name;
    const char* password;
    int status;
  } logins[] = {
      {"vera", "viewer-password", 200},
      {"otto", "operator-password", 200},
      {"vera", "operator-password", 401},
      {"admin", "viewer-password", 401},
  };
  for (const auto& login : logins) {
    client.set_basic_auth(login.name, login.password);
    EXPECT_EQ(client.Get("/status")->status, login.status) << login.name << " " << login.password;
  }
  ASSERT_EQ(state->RemoveOperator("vera"), true);
  client.set_basic_auth("vera", "viewer-password");
  EXPECT_EQ(client.Get("/status")->status, 401);
}

// The status page tells the maker what keeps devices that check
// signatures from updating: here a release in use without its signatures
// (the other one has both) and a root near its end.
TEST(ServerFleetTest, StatusPageWarnsOfAnUnsignedReleaseInUseAndANearExpiry) {
  ConsoleFleet fleet;  // releases 1 and 2 in use
  ReleaseSigner signer;
  signer.AddRoot(fleet.Db(), 1, jov_server::UnixSeconds() + 10 * 86400 + 3600);
  signer.Sign(fleet.Db(), 1, signer.releaseA);
  signer.Sign(fleet.Db(), 1, signer.releaseB);
  httplib::Client client("127.0.0.1", fleet.Port());
  client.set_basic_auth("victor", "victor-password-1");
  const auto page = client.Get("/status");
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_NE(html.find("<li class=\"no\">In use, release 2 (two) has 0 of 2 release signatures: devices that check "
                      "signatures cannot take it."),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("release 1 (one) has"), std::string::npos) << "signed: nothing to say";
  EXPECT_NE(html.find("<li class=\"no\">The newest root, root version 1, expires "), std::string::npos);
  EXPECT_NE(html.find(" (in 10 days): write the next root version"), std::string::npos);
}

TEST(ServerFleetTest, OnlyATrustedProxyNamesTheClient) {
  const std::vector<std::string> trusted = {"127.0.0.1"};
  const struct {
    const char* peer;
    const char* realIp;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "2001:DB8::1", "2001:db8::1"},  // one spelling per address
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.7, 10.0.0.1", "127.0.0.1"},  // not one address
      {"203.0.113.9", "198.51.100.7", "203.0.113.9"},        // any client could claim any address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jov_server::ClientAddress(c.peer, c.realIp, trusted), c.client) << c.peer << " " << c.realIp;
  }
}

TEST(ServerFleetTest, AStoredListNamesOnlyFilesBelowTheCatalog) {
  const std::filesystem::path root = "/srv/catalog";
  jov_server::CatalogEntry entry;
  entry.publishedPath = "a\\b.txt";
  entry.file = root / "a" / "b.txt";
  entry.size = 5;
  entry.mtimeNs = 1234567890123;
  entry.useManifest = true;
  entry.digest[3] = 7;
  const std::string encoded = jov_server::EncodeStoredList({entry}, root);
  // Read back under another mount of the same catalog.
  const auto decoded = jov_server::DecodeStoredList(encoded, "/mnt/catalog");
  ASSERT_TRUE(decoded && decoded->size() == 1);
  EXPECT_EQ(decoded->front().file, std::filesystem::path("/mnt/catalog/a/b.txt"));
  jov_server::CatalogEntry expected = entry;
  expected.file = decoded->front().file;
  EXPECT_EQ(decoded->front(), expected);
  EXPECT_EQ(jov_server::StoredListKey(encoded).size(), 64u);

  for (const std::filesystem::path outside : {"/etc/passwd", "/srv/other/x"}) {
    jov_server::CatalogEntry bad = entry;
    bad.file = outside;
    EXPECT_FALSE(jov_server::DecodeStoredList(jov_server::EncodeStoredList({bad}, root), root)) << outside;
  }
  EXPECT_FALSE(jov_server::DecodeStoredList(encoded.substr(0, encoded.size() - 1), root));
}

}  // namespace
