// The service when its database fails, on SQLite and on PostgreSQL: every
// request that needs the database is answered 503 with Retry-After within
// the deadline (never a refused login or a lost session), what was
// acknowledged before stays, and service resumes by itself once the
// database is back. The PostgreSQL rows run a cluster of their own, which
// they stop and start again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "server/auth/sessions.h"
#include "server/storage/deadline.h"
#include "server_fixture.h"
#include "support/process.h"

using namespace server_testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPostgresScratch = JOV_SOURCE_DIR "/scripts/postgres-scratch";
constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

testing_support::ProcessResult RunCommand(const std::string& program, const std::vector<std::string>& arguments) {
  testing_support::ProcessOptions options;
  options.timeout = std::chrono::seconds(90);
  return testing_support::RunProcess(program, arguments, options);
}

// pg_ctl on the scratch cluster in `folder`, as its owner.
bool PgCtl(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-D", (folder / "data").string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  if (geteuid() != 0) return RunCommand(kPgCtl, all).exitStatus == 0;
  all.insert(all.begin(), {"-u", "postgres", "--", kPgCtl});
  return RunCommand("/usr/sbin/runuser", all).exitStatus == 0;
}

// A database for one row: its place and how to fail and restore it.
struct Database {
  std::string where;
  std::function<void()> fail;
  std::function<void()> restore;
  std::function<void()> cleanUp = [] {};
};

// Another connection holds SQLite's write lock, as another process would.
Database LockedSqlite(const fs::path& file) {
  auto holder = std::make_shared<sqlite3*>(nullptr);
  return {file.string(),
          [file, holder] {
            ASSERT_EQ(sqlite3_open(file.c_str(), holder.get()), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(*holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
          },
          [holder] {
            sqlite3_exec(*holder, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(*holder);
            *holder = nullptr;
          }};
}

struct Reply {
  int status = 0;
  std::string body;
  std::string retryAfter;
  std::string cookie;
  double seconds = 0;
};

class Device {
 public:
  explicit Device(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(std::chrono::seconds(30)); }

  Reply Post(const std::string& path, const std::string& body) {
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    const auto start = std::chrono::steady_clock::now();
    const auto result = client_.Post(path, headers, body, "application/x-www-form-urlencoded");
    Reply reply;
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.retryAfter = result->get_header_value("Retry-After");
    const std::string set = result->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    return reply;
  }
  Reply Get(const std::string& path) {
    const auto result = client_.Get(path);
    Reply reply;
    if (result) reply.status = result->status;
    return reply;
  }
  Reply Login() {
    return Post(kPathUpdateCheck, LoginForm());
  }

 private:
  httplib::Client client_;
  std::string cookie_;
};

void ExpectOutage(const Reply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
  EXPECT_FALSE(reply.retryAfter.empty()) << what;
  EXPECT_LT(reply.seconds, jov_server::kDatabaseDeadline.count() + 3.0) << what;
}

void RunOutage(Database database) {
  ServerFolder folder;
  folder.WriteCatalogFile("a.txt", "alpha");
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(database.where, kSerial, ServedCatalog::Utf8(kPassword), error)) << error;
  jov_server::ServerSettings settings = folder.Settings();
  settings.database = database.where;
  RunningServer server(settings);
  const int port = server.Server().Port();

  // Before: a session, and a log the server acknowledged.
  Device device(port);
  ASSERT_EQ(device.Login().body.substr(0, 1), "L");
  ASSERT_EQ(device.Post(kPathLogSetDir, "dir=day1").status, 200);

  database.fail();
  ExpectOutage(Device(port).Login(), "a login");
  ExpectOutage(device.Post(kPathGetFile, "f=0"), "a download of a live session");
  ExpectOutage(device.Post(kPathLogSetDir, "dir=day2"), "a log folder of a live session");
  // The health answer comes within the deadline too (a locked SQLite file
  // can still be read: healthy or not, it answers).
  const auto health = std::chrono::steady_clock::now();
  EXPECT_NE(device.Get("/health").status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - health, jov_server::kDatabaseDeadline + std::chrono::seconds(3));
  database.restore();

  // Service resumes by itself, and the session was never lost.
  for (int i = 0; i < 100 && device.Get("/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(device.Post(kPathGetFile, "f=0").body, "BFalpha");
  EXPECT_EQ(Device(port).Login().body.substr(0, 1), "L");
  database.cleanUp();
}

TEST(ServerOutageTest, SqliteLockedByAnotherProcess) {
  const fs::path folder = fs::temp_directory_path() / ("jov-outage-" + std::to_string(getpid()));
  fs::create_directories(folder);
  RunOutage(LockedSqlite(folder / "state.db"));
  fs::remove_all(folder);
}

TEST(ServerOutageTest, PostgresStoppedAndStartedAgain) {
  if (access(kPgCtl, X_OK) != 0) GTEST_SKIP() << "no PostgreSQL 15 here";
  const fs::path cluster = "/tmp/jov-outage-pg-" + std::to_string(getpid());
  const testing_support::ProcessResult started = RunCommand(kPostgresScratch, {"start", cluster.string()});
  ASSERT_EQ(started.exitStatus, 0) << started.err;
  const std::string url = started.out.substr(0, started.out.find('\n'));
  RunOutage({url, [cluster] { ASSERT_TRUE(PgCtl(cluster, {"-m", "fast", "-w", "stop"})); },
             [cluster] {
               ASSERT_TRUE(PgCtl(cluster, {"-l", (cluster / "server.log").string(), "-w", "start"}));
             },
             [cluster] { RunCommand(kPostgresScratch, {"stop", cluster.string()}); }});
}

}  // namespace
