// The operators' console and the API on the real server: who may sign in,
// what a viewer sees and may not do, the CSRF tokens, the actions and the
// audit entries they leave, a device's logs as stored, and the API's
// tokens by role.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <thread>

#include "console_fleet.h"
#include "release_signer.h"
#include "server/fleet/fleet_report.h"
#include "server/auth/console_keys.h"
#include "server/commands/command_line.h"
#include "server/commands/secrets_commands.h"

using namespace server_testing;

namespace {

TEST(ServerConsoleTest, SignInNeedsTheFormsTokenAndTheRightPassword) {
  ConsoleFleet fleet;
  const struct {
    const char* what;
    const char* name;
    const char* password;
    bool token;
    int status;
  } cases[] = {
      {"no form token", "alice", "alice-password-1", false, 403},
      {"wrong password", "alice", "wrong-password", true, 401},
      {"unknown operator", "mallory", "alice-password-1", true, 401},
      {"right password", "alice", "alice-password-1", true, 303},
  };
  for (const auto& c : cases) {
    ConsoleClient browser(fleet.Port());
    EXPECT_EQ(browser.Get("/console")->status, 303) << "not signed in yet: to the sign-in page";
    EXPECT_EQ(browser.Get("/console/login")->status, 200);
    const auto reply =
        browser.Post("/console/login", {{"name", c.name}, {"password", c.password}}, c.token);
    EXPECT_EQ(reply->status, c.status) << c.what;
    const auto page = browser.Get("/console/devices");
    EXPECT_EQ(page->status, c.status == 303 ? 200 : 303) << c.what;
    if (c.status == 303) {
      EXPECT_NE(page->body.find("alice (operator)"), std::string::npos);
      EXPECT_NE(page->body.find(">JOV-R2-1</a>"), std::string::npos);
      EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    }
  }
}

TEST(ServerConsoleTest, GuessesAreThrottledAndAFormWithoutItsTokenCostsNoHash) {
  ConsoleFleet fleet;
  ConsoleClient guesser(fleet.Port());
  ASSERT_EQ(guesser.Get("/console/login")->status, 200);
  std::uint64_t before = fleet.PasswordChecks();
  for (int i = 0; i < 40; ++i) {
    guesser.Post("/console/login", {{"name", "alice"}, {"password", "guess" + std::to_string(i)}}, false);
  }
  EXPECT_EQ(fleet.PasswordChecks(), before) << "a post without the form's token reached the hash";
  before = fleet.PasswordChecks();
  int last = 0;
  for (int i = 0; i < 40; ++i) {
    last = guesser.Post("/console/login", {{"name", "alice"}, {"password", "guess" + std::to_string(i)}})->status;
  }
  EXPECT_EQ(last, 429);
  EXPECT_LE(fleet.PasswordChecks() - before, 12u) << "every guess cost a password hash";
}

TEST(ServerConsoleTest, ViewerSeesNoButtonsAndIsRefusedWhenPostingOne) {
  ConsoleFleet fleet;
  ConsoleClient viewer(fleet.Port());
  ASSERT_EQ(viewer.SignIn("victor", "victor-password-1"), 303);
  const auto page = viewer.Get("/console/releases");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("running"), std::string::npos);
  EXPECT_EQ(page->body.find("action=\"/console/rollout\""), std::string::npos);
  EXPECT_EQ(viewer.Get("/console/device?serial=JOV-R2-1")->body.find("action=\"/console/pin\""), std::string::npos);
  const auto unknown = viewer.Get("/console/device?serial=JOV-R2");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(unknown->body.find("href=\"/console/devices?q=JOV-R2\""), std::string::npos) << "no way on to a search";
  const std::size_t entries = fleet.Db().AuditLog()->size();
  EXPECT_EQ(viewer.Post("/console/rollout", {{"id", "1"}, {"action", "pause"}})->status, 403);
  EXPECT_EQ(viewer.Post("/console/tags", {{"serial", "JOV-R2-1"}, {"set", "site=x"}})->status, 403);
  EXPECT_EQ(fleet.RolloutState(), "running");
  EXPECT_TRUE(fleet.AuditSince(entries).empty());

  ConsoleClient operatorBrowser(fleet.Port());
  ASSERT_EQ(operatorBrowser.SignIn("alice", "alice-password-1"), 303);
  EXPECT_NE(operatorBrowser.Get("/console/releases")->body.find("action=\"/console/rollout\""), std::string::npos);
}

// The releases page: each release's document expiry and its signatures
// against the newest root's threshold, and the root's and the freshness
// document's versions and expiries.
TEST(ServerConsoleTest, ReleasesPageShowsEachReleasesSignaturesAndTheNewestDocuments) {
  ConsoleFleet fleet;
  jov_server::Storage& db = fleet.Db();
  ReleaseSigner signer;
  const std::int64_t now = jov_server::UnixSeconds();
  signer.AddRoot(db, 1, now + 400 * 86400);
  signer.Sign(db, 1, signer.releaseA);
  signer.Sign(db, 1, signer.releaseB);
  signer.Sign(db, 2, signer.releaseB);
  ASSERT_EQ(db.AddFreshness({6, "freshness 6\n", now + 7 * 86400, now - 60}, 10), true);
  ConsoleClient viewer(fleet.Port());
  ASSERT_EQ(viewer.SignIn("victor", "victor-password-1"), 303);
  const auto page = viewer.Get("/console/releases");
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  const auto expires = [&](std::int64_t release) { return jov_server::UtcTime((*db.ReleaseDocument(release))->expires); };
  EXPECT_NE(html.find("<td>" + expires(1) + "</td><td>2 of 2</td></tr>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>" + expires(2) + "</td><td class=\"no\">1 of 2</td></tr>"), std::string::npos) << html;
  EXPECT_NE(html.find("Root version 1, expires " + jov_server::UtcTime(now + 400 * 86400) +
                      "; release signatures required: 2. Freshness document version 6, made " +
                      jov_server::UtcTime(now - 60) + ", expires " + jov_server::UtcTime(now + 7 * 86400) + "."),
            std::string::npos)
      << html;
}

TEST(ServerConsoleTest, ActionsNeedTheFormsTokenAndAreAuditedAsTheOperator) {
  ConsoleFleet fleet;
  ConsoleClient browser(fleet.Port());
  ASSERT_EQ(browser.SignIn("alice", "alice-password-1"), 303);
  ASSERT_EQ(browser.Get("/console/releases")->status, 200);
  const std::size_t entries = fleet.Db().AuditLog()->size();

  EXPECT_EQ(browser.Post("/console/rollout", {{"id", "1"}, {"action", "pause"}}, false)->status, 403);
  const std::string token = browser.Csrf();
  browser.Csrf() = token.substr(0, token.size() - 2) + (token.back() == 'A' ? "BB" : "AA");
  EXPECT_EQ(browser.Post("/console/rollout", {{"id", "1"}, {"action", "pause"}})->status, 403);
  browser.Csrf() = token;
  EXPECT_EQ(fleet.RolloutState(), "running");

  const auto paused = browser.Post("/console/rollout", {{"id", "1"}, {"action", "pause"}});
  EXPECT_EQ(paused->status, 200);
  EXPECT_NE(paused->body.find("rollout 1 paused"), std::string::npos);
  EXPECT_EQ(fleet.RolloutState(), "paused");
  EXPECT_EQ(browser.Post("/console/rollout", {{"id", "1"}, {"action", "pause"}})->status, 409);
  EXPECT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R1-1"}, {"release_number", "2"}})->status, 200);
  EXPECT_EQ(browser.Post("/console/tags", {{"serial", "JOV-R1-1"}, {"set", "site=osaka customer=acme"}})->status, 200);
  EXPECT_EQ(browser.Post("/console/tags", {{"serial", "JOV-R1-1"}, {"remove", "customer"}})->status, 200);
  EXPECT_EQ(browser.Post("/console/tags", {{"serial", "JOV-R1-1"}, {"set", "serial=x"}})->status, 400);
  EXPECT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R1-1"}, {"release_number", "9"}})->status, 404);

  const auto placement = fleet.Db().PlacementOf("JOV-R1-1");
  EXPECT_EQ(placement->pinnedRelease, 2);
  EXPECT_EQ(placement->tags, (std::vector<std::pair<std::string, std::string>>{{"site", "osaka"}}));
  const auto audited = fleet.AuditSince(entries);
  ASSERT_EQ(audited.size(), 4u);
  const char* actions[] = {"rollout pause", "pin", "tag", "tag"};
  for (std::size_t i = 0; i < audited.size(); ++i) {
    EXPECT_EQ(audited[i].actorKind, "operator");
    EXPECT_EQ(audited[i].actor, "alice");
    EXPECT_EQ(audited[i].action, actions[i]);
  }
  EXPECT_EQ(audited[0].before, "state=running");
  EXPECT_EQ(audited[2].after, "site=osaka customer=acme");
  const auto page = browser.Get("/console/audit");
  EXPECT_NE(page->body.find("operator alice"), std::string::npos);
}

// An older database may hold a release named as another's number: the
// console's choice pins the release chosen, and the API takes "2" for
// number 2 only, refusing it while a release is named "2".
TEST(ServerConsoleTest, APinGoesToTheReleaseChosenWhateverTheNames) {
  ConsoleFleet fleet;
  auto& db = fleet.Db();
  ASSERT_EQ(db.CreateRelease({0, "2", "", jov_server::UnixSeconds(), 1, 3}, *db.ReleaseFiles(1)), 3);
  const std::string operatorToken = fleet.Token("deploy-bot", "operator");
  httplib::Client api("127.0.0.1", fleet.Port());
  ConsoleClient browser(fleet.Port());
  ASSERT_EQ(browser.SignIn("alice", "alice-password-1"), 303);

  // The console: the option shown as "2 two" is what is posted.
  const std::string page = browser.Get("/console/device?serial=JOV-R1-1")->body;
  const std::size_t option = page.find("\">2 two</option>");
  ASSERT_NE(option, std::string::npos) << page;
  const std::size_t value = page.rfind("value=\"", option) + 7;
  const std::string chosen = page.substr(value, option - value);
  const std::size_t select = page.rfind("<select name=\"", option) + 14;
  const std::string field = page.substr(select, page.find('"', select) - select);
  ASSERT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R1-1"}, {field, chosen}})->status, 200);
  EXPECT_EQ(db.PlacementOf("JOV-R1-1")->pinnedRelease, 2);
  EXPECT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R1-1"}, {"release", "2"}})->status, 400)
      << "no field the console reads as a name";
  EXPECT_EQ(browser.Post("/console/pin", {{"serial", "JOV-R1-1"}, {"unpin", "yes"}})->status, 200);
  EXPECT_EQ(db.PlacementOf("JOV-R1-1")->pinnedRelease, std::nullopt);

  const struct {
    const char* release;
    int status;
    std::optional<std::int64_t> pinned;  // after the request
    const char* says;
  } cases[] = {
      {"2", 400, std::nullopt, "#3"},  // number 2, and the name of number 3
      {"#2", 200, 2, "release 2"},
      {"#3", 200, 3, "release 3"},
      {"two", 200, 2, "release 2"},
      {"1", 200, 1, "release 1"},
      {"9", 404, 1, "no release number 9"},
      {"#x", 404, 1, "no release number x"},
      {"nine", 404, 1, "no release named nine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const std::size_t entries = db.AuditLog()->size();
    const auto reply = api.Post("/api/v1/pin", {{"Authorization", "Bearer " + operatorToken}},
                                httplib::Params{{"serial", "JOV-R1-1"}, {"release", c.release}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.says), std::string::npos) << reply->body;
    EXPECT_EQ(db.PlacementOf("JOV-R1-1")->pinnedRelease, c.pinned);
    EXPECT_EQ(db.AuditLog()->size(), entries + (c.status == 200 ? 1 : 0));
  }
}

// A pin or a tag for a serial that is no account is refused from the
// console and the API alike, stores nothing and writes no entry.
TEST(ServerConsoleTest, PinsAndTagsAreForAccountsOnly) {
  ConsoleFleet fleet;
  const std::string operatorToken = fleet.Token("deploy-bot", "operator");
  httplib::Client api("127.0.0.1", fleet.Port());
  ConsoleClient browser(fleet.Port());
  ASSERT_EQ(browser.SignIn("alice", "alice-password-1"), 303);
  ASSERT_EQ(browser.Get("/console/device?serial=JOV-GHOST")->status, 404);
  ASSERT_EQ(browser.Get("/console/device?serial=JOV-R1-1")->status, 200);  // the forms' token

  const struct {
    const char* path;
    httplib::Params params;
  } cases[] = {
      {"/console/pin", {{"serial", "JOV-GHOST"}, {"release_number", "1"}}},
      {"/console/tags", {{"serial", "JOV-GHOST"}, {"set", "site=kobe"}}},
      {"/api/v1/pin", {{"serial", "JOV-GHOST"}, {"release", "one"}}},
      {"/api/v1/tags", {{"serial", "JOV-GHOST"}, {"set", "site=kobe"}}},
  };
  const std::size_t entries = fleet.Db().AuditLog()->size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = std::string_view(c.path).starts_with("/api")
                           ? api.Post(c.path, {{"Authorization", "Bearer " + operatorToken}}, c.params)
                           : browser.Post(c.path, c.params);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_NE(reply->body.find("no account JOV-GHOST"), std::string::npos) << reply->body;
  }
  EXPECT_EQ(fleet.Db().AuditLog()->size(), entries);
  EXPECT_EQ(fleet.Db().PlacementOf("JOV-GHOST")->pinnedRelease, std::nullopt);
  EXPECT_TRUE(fleet.Db().PlacementOf("JOV-GHOST")->tags.empty());
}

TEST(ServerConsoleTest, SessionEndsWithSignOutAPasswordChangeOrAForgedCookie) {
  ConsoleFleet fleet;
  const auto signedIn = [&] {
    auto browser = std::make_unique<ConsoleClient>(fleet.Port());
    EXPECT_EQ(browser->SignIn("alice", "alice-password-1"), 303);
    EXPECT_EQ(browser->Get("/console")->status, 200);
    return browser;
  };

  auto browser = signedIn();
  const auto kept = browser->Cookies();
  EXPECT_EQ(browser->Post("/console/logout", {})->status, 303);
  browser->Cookies() = kept;  // a copy of the cookie taken before
  EXPECT_EQ(browser->Get("/console")->status, 303);

  browser = signedIn();
  std::string error;
  ASSERT_TRUE(jov_server::SetOperatorPassword(fleet.Db(), "alice", "operator", "alice-password-2", error));
  EXPECT_EQ(browser->Get("/console")->status, 303);

  ASSERT_TRUE(jov_server::SetOperatorPassword(fleet.Db(), "alice", "operator", "alice-password-1", error));
  browser = signedIn();
  // The same cookie naming the viewer instead: its MAC no longer fits.
  std::string& cookie = browser->Cookies()["jov_console"];
  cookie = "dmljdG9y" + cookie.substr(cookie.find('.'));
  EXPECT_EQ(browser->Get("/console")->status, 303);
}

// Whoever holds a copy of the database (a backup, a read-only database
// user) has the operators' names and password hashes, and with them no
// key that signs a session: the keys live in the secrets file. The same
// forgery with the file's key gets in, so the forgery itself is sound.
TEST(ServerConsoleTest, ACopyOfTheDatabaseForgesNoSession) {
  ConsoleFleet fleet;
  std::vector<std::string> settingValues;
  std::string aliceHash;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(fleet.Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM settings UNION ALL SELECT hash FROM operators", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      settingValues.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  aliceHash = (*fleet.Db().FindOperator("alice"))->hash;
  const auto signedInWith = [&](const std::string& key) {
    const std::int64_t now = jov_server::UnixSeconds();
    const std::string cookie =
        jov_server::ConsoleKeys({key}).SessionValue({"alice", now * 1000, now + 3600}, aliceHash);
    ConsoleClient browser(fleet.Port());
    browser.Cookies()["jov_console"] = cookie;
    return browser.Get("/console")->status == 200;
  };
  // Every value the database holds, taken as a key as it is and as hex.
  std::size_t tried = 0;
  for (const std::string& value : settingValues) {
    std::vector<std::string> keys{value};
    if (value.size() % 2 == 0 && value.find_first_not_of("0123456789abcdef") == std::string::npos) {
      std::string bytes;
      for (std::size_t i = 0; i < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      keys.push_back(bytes);
    }
    for (const std::string& key : keys) {
      ++tried;
      EXPECT_FALSE(signedInWith(key)) << "a session forged with a value of the database: " << value;
    }
  }
  EXPECT_GT(tried, 0u);
  EXPECT_TRUE(signedInWith(jov_test::TestSecrets()->CurrentConsoleKey().bytes));
}

// A rotation makes a new console key; the one before still verifies for
// the grace the maker gave, so no one is signed out, unless the grace is 0.
TEST(ServerConsoleTest, ARotatedKeySignsNoOneOutUntilItsGraceEnds) {
  char folderName[] = "/tmp/jov-console-secrets.XXXXXX";
  ASSERT_NE(mkdtemp(folderName), nullptr);
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folderName); });
  const std::filesystem::path secrets = std::filesystem::path(folderName) / "secrets";
  std::string error;
  ASSERT_TRUE(jov_test::TestSecrets()->Save(secrets, false, error)) << error;
  ConsoleFleet fleet(secrets);
  const auto rotate = [&](const std::string& grace) {
    const std::int64_t before = fleet.ConsoleKeyId();
    jov_server::CommandLine commandLine;
    ASSERT_TRUE(jov_server::ParseCommandLine(
        {"secrets", "rotate", "--secrets", secrets.string(), "--console", "--grace", grace}, commandLine, error))
        << error;
    ASSERT_EQ(jov_server::RunSecretsCommand(commandLine), 0);
    // Every instance reads the file again within seconds.
    for (int i = 0; i < 150 && fleet.ConsoleKeyId() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(fleet.ConsoleKeyId(), before + 1);
  };
  ConsoleClient first(fleet.Port());
  ASSERT_EQ(first.SignIn("alice", "alice-password-1"), 303);
  rotate("3600");
  EXPECT_EQ(first.Get("/console")->status, 200) << "signed in before the rotation, within its grace";
  EXPECT_EQ(first.Post("/console/logout", {})->status, 303) << "a form of before the rotation is still taken";
  ConsoleClient second(fleet.Port());
  ASSERT_EQ(second.SignIn("alice", "alice-password-1"), 303);
  EXPECT_EQ(second.Get("/console")->status, 200);
  rotate("0");
  EXPECT_EQ(second.Get("/console")->status, 303) << "no grace: every session ends";
  ConsoleClient third(fleet.Port());
  EXPECT_EQ(third.SignIn("alice", "alice-password-1"), 303);
  EXPECT_EQ(third.Get("/console")->status, 200);
}

TEST(ServerConsoleTest, LogsDownloadAsStoredOneByOneOrAsOneArchive) {
  ConsoleFleet fleet;
  // The third is a device's own log named as the archive's note once was.
  const std::string bytes[] = {std::string("first log\r\n\0binary", 18), "second log", "the device's own note"};
  const char* paths[] = {"day1/a.log", "b.log", "MISSING.txt"};
  for (int i = 0; i < 3; ++i) {
    const auto file = fleet.Logs() / "JOV-R2-1" / paths[i];
    std::filesystem::create_directories(file.parent_path());
    testing_support::WriteFileBytes(file, bytes[i]);
    ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", paths[i], bytes[i].size(), 1000 + i}));
  }
  // A file in the device's folder that the index does not hold, and a link
  // out of it, are never handed out.
  testing_support::WriteFileBytes(fleet.Logs() / "JOV-R2-1" / "secret.txt", "not a log");
  std::filesystem::create_symlink("/etc/passwd", fleet.Logs() / "JOV-R2-1" / "day1" / "link.log");
  ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", "day1/link.log", 10, 1005}));

  ConsoleClient browser(fleet.Port());
  ASSERT_EQ(browser.SignIn("victor", "victor-password-1"), 303);
  const auto page = browser.Get("/console/device?serial=JOV-R2-1");
  EXPECT_NE(page->body.find("href=\"/console/log?serial=JOV-R2-1&amp;path=day1%2Fa.log\""), std::string::npos);
  const struct {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"day1%2Fa.log", 200, bytes[0]},
      {"b.log", 200, bytes[1]},
      {"secret.txt", 404, ""},
      {"..%2F..%2Fetc%2Fpasswd", 404, ""},
      {"day1%2Flink.log", 410, ""},
  };
  for (const auto& c : cases) {
    const auto reply = browser.Get(std::string("/console/log?serial=JOV-R2-1&path=") + c.path);
    EXPECT_EQ(reply->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, c.body) << c.path;
    }
  }

  const auto archive = browser.Get("/console/logs?serial=JOV-R2-1");
  ASSERT_EQ(archive->status, 200);
  EXPECT_EQ(archive->get_header_value("Content-Type"), "application/x-tar");
  ServerFolder unpacked;
  testing_support::WriteFileBytes(unpacked.Root() / "logs.tar", archive->body);
  const std::string unpack = "tar -xf " + (unpacked.Root() / "logs.tar").string() + " -C " + unpacked.Root().string();
  ASSERT_EQ(std::system(unpack.c_str()), 0);
  EXPECT_EQ(testing_support::ReadFileBytes(unpacked.Root() / "JOV-R2-1" / paths[0]), bytes[0]);
  EXPECT_EQ(testing_support::ReadFileBytes(unpacked.Root() / "JOV-R2-1" / paths[1]), bytes[1]);
  EXPECT_EQ(testing_support::ReadFileBytes(unpacked.Root() / "JOV-R2-1" / paths[2]), bytes[2])
      << "the archive's note took the place of a device's log";
  EXPECT_NE(testing_support::ReadFileBytes(unpacked.Root() / "JOV-R2-1 MISSING.txt").find("day1/link.log"),
            std::string::npos)
      << "a log the store cannot hand out is named, not left out unsaid";
}

TEST(ServerConsoleTest, ApiActionsFollowTheTokensRoleAndAreAuditedAsTheToken) {
  ConsoleFleet fleet;
  const std::string operatorToken = fleet.Token("deploy-bot", "operator");
  const std::string viewerToken = fleet.Token("dashboard", "viewer");
  const std::string revokedToken = fleet.Token("old-bot", "operator", true);
  httplib::Client client("127.0.0.1", fleet.Port());
  const auto bearer = [](const std::string& token) {
    return token.empty() ? httplib::Headers{} : httplib::Headers{{"Authorization", "Bearer " + token}};
  };

  const struct {
    const char* path;
    httplib::Params params;
  } actions[] = {
      {"/api/v1/rollout", {{"id", "1"}, {"action", "pause"}}},
      {"/api/v1/pin", {{"serial", "JOV-R1-1"}, {"release", "2"}}},
      {"/api/v1/tags", {{"serial", "JOV-R1-1"}, {"set", "site=kobe"}}},
  };
  const struct {
    const char* who;
    std::string token;
    int status;
  } tokens[] = {
      {"an operator's token", operatorToken, 200},
      {"a viewer's token", viewerToken, 403},
      {"no token", "", 401},
      {"a revoked token", revokedToken, 401},
      {"a wrong token", "jovt_" + std::string(43, 'A'), 401},
  };
  // Every view reads with a viewer's token.
  const struct {
    const char* path;
    const char* holds;
  } views[] = {
      {"/api/v1/fleet", "\"devices_by_group\": {\"default\": 1, \"r2\": 2}"},
      {"/api/v1/devices?q=r2&limit=1", "\"total\": 2"},
      {"/api/v1/device?serial=JOV-R2-1", "\"tags\": {\"model\": \"JOV-R2\"}"},
      {"/api/v1/releases", "\"state\": \"running\""},
  };
  for (const auto& v : views) {
    const auto reply = client.Get(v.path, bearer(viewerToken));
    ASSERT_TRUE(reply) << v.path;
    EXPECT_EQ(reply->status, 200) << v.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json") << v.path;
    EXPECT_NE(reply->body.find(v.holds), std::string::npos) << v.path << ": " << reply->body;
  }
  EXPECT_EQ(client.Get("/api/v1/device?serial=JOV-NONE", bearer(viewerToken))->status, 404);

  // Wrong tokens come last: they soon lock the address out (401 still).
  const std::size_t entries = fleet.Db().AuditLog()->size();
  for (const auto& t : tokens) {
    for (const auto& a : actions) {
      const auto reply = client.Post(a.path, bearer(t.token), a.params);
      ASSERT_TRUE(reply) << a.path;
      EXPECT_EQ(reply->status, t.status) << t.who << " " << a.path;
    }
    if (t.token == operatorToken) {
      const auto audit = client.Get("/api/v1/audit?limit=1", bearer(viewerToken));
      EXPECT_NE(audit->body.find("\"actor_kind\": \"token\", \"actor\": \"deploy-bot\", \"action\": \"tag\""),
                std::string::npos)
          << audit->body;
    }
  }
  EXPECT_EQ(fleet.RolloutState(), "paused");
  const auto audited = fleet.AuditSince(entries);
  ASSERT_EQ(audited.size(), 3u) << "only the operator's token changed anything";
  for (const auto& entry : audited) {
    EXPECT_EQ(entry.actorKind, "token");
    EXPECT_EQ(entry.actor, "deploy-bot");
  }

}

}  // namespace
