// The real tool (console host) against the real server on the tool's
// loopback port: a batch update that fetches the list, downloads every
// file and uploads the card's logs, then a run that finds the card up to
// date. What the tool expects on the wire is what this server speaks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "server_fixture.h"
#include "tool_on_card.h"
#include "support/process.h"
#include "support/temp_card.h"

using namespace server_testing;

namespace {

TEST(ServerToolE2eTest, BatchUpdateAgainstTheRealServer) {
  ServerFolder folder;
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(folder.AccountsFile(), kToolSerial, kToolPassword, error)) << error;
  folder.WriteCatalogFile("doc/readme.txt", "hello");
  folder.WriteCatalogFile("app.bin", std::string(300000, '\x5a'));
  jov_server::ServerSettings settings = folder.Settings();
  settings.port = JOV_TEST_SERVER_PORT;
  RunningServer server(settings);

  testing_support::TempCard card;
  PutToolOnCard(card);
  card.Write("logs/day1/a.log", "log a");

  const testing_support::ProcessResult update = RunTool(card, "/b");
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(update.out,
            "Connecting to server.. \n"
            "Downloading file: app.bin - 300000 bytes OK\n"
            "Downloading file: doc\\readme.txt - 5 bytes OK\n");
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(card.Read("doc/readme.txt"), "hello");
  EXPECT_EQ(card.Read("app.bin"), std::string(300000, '\x5a'));
  // The card's logs went to the device's folder on the server.
  EXPECT_EQ(testing_support::ReadFileBytes(folder.Logs() / kToolSerial / "day1" / "a.log"), "log a");

  const testing_support::ProcessResult again = RunTool(card, "/e");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, "Connecting to server.. \n");
  EXPECT_EQ(again.err, "information: Your software is up to date. No update is required at this time\n");
}

// The service's database is out (here: its file locked by another
// process): the tool says the server is not available, never that the
// login was wrong.
TEST(ServerToolE2eTest, AnOutageIsCalledOne) {
  ServerFolder folder;
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(folder.AccountsFile(), kToolSerial, kToolPassword, error)) << error;
  folder.WriteCatalogFile("app.bin", "app");
  jov_server::ServerSettings settings = folder.Settings();
  settings.port = JOV_TEST_SERVER_PORT;
  RunningServer server(settings);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(folder.AccountsFile().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  testing_support::TempCard card;
  PutToolOnCard(card);
  const testing_support::ProcessResult update = RunTool(card, "/b");
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(update.exitStatus, 1);
  EXPECT_EQ(update.out, "Connecting to server.. \n");
  EXPECT_EQ(update.err, "warning: The update server is not available at the moment, try again later\n");
  EXPECT_FALSE(card.Exists("app.bin"));
}

}  // namespace
