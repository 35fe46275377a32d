// The service when its database fails, on SQLite and on PostgreSQL: every
// request that needs the database is answered 503 with Retry-After within
// the deadline (never a refused login or a lost session), what was
// acknowledged before stays, and service resumes by itself once the
// database is back. The PostgreSQL rows run a cluster of their own, which
// they stop and start again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "server/auth/sessions.h"
#include "server/storage/deadline.h"
#include "server/storage/storage.h"
#include "server_fixture.h"
#include "support/process.h"
#include "support/skip_in_ci.h"
#include "keyed_storage.h"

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

// Sends `signal` to the scratch cluster's server and all its processes,
// as a stalled machine would stop them all.
void SignalCluster(const fs::path& folder, int signal) {
  std::ifstream pidFile(folder / "data" / "postmaster.pid");
  pid_t server = 0;
  ASSERT_TRUE(pidFile >> server) << "no running cluster in " << folder;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    // "PID (NAME) STATE PPID ...": the cluster's names hold no space.
    if (stat >> pid >> name >> state >> parent && parent == server) kill(std::stoi(pid), signal);
  }
  ASSERT_EQ(kill(server, signal), 0);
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
    const auto start = std::chrono::steady_clock::now();
    return Answered(client_.Post(path, Headers(), body, "application/x-www-form-urlencoded"), start);
  }
  // A log upload's form, as the tool sends it: the file's bytes and its name.
  Reply UploadLog(const std::string& name, const std::string& content) {
    const httplib::MultipartFormDataItems form = {{"file", content, name, "application/octet-stream"},
                                                  {"name", name, "", ""}};
    const auto start = std::chrono::steady_clock::now();
    return Answered(client_.Post(kPathLogUpload, Headers(), form), start);
  }
  Reply Get(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = client_.Get(path);
    Reply reply;
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result) reply.status = result->status;
    return reply;
  }
  Reply Login() {
    return Post(kPathUpdateCheck, LoginForm());
  }

 private:
  httplib::Headers Headers() const {
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    return headers;
  }
  Reply Answered(const httplib::Result& result, std::chrono::steady_clock::time_point start) {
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

  httplib::Client client_;
  std::string cookie_;
};

// `slack`: what the request may take beyond the database's deadline.
void ExpectOutage(const Reply& reply, const std::string& what, double slack = 3.0) {
  EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
  EXPECT_FALSE(reply.retryAfter.empty()) << what;
  EXPECT_LT(reply.seconds, jov_server::kDatabaseDeadline.count() + slack) << what;
}

void RunOutage(Database database) {
  ServerFolder folder;
  folder.WriteCatalogFile("a.txt", "alpha");
  testing_support::WriteFileBytes(folder.Root() / "jov-r.exe", "client");
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(database.where, kSerial, ServedCatalog::Utf8(kPassword), error)) << error;
  jov_server::ServerSettings settings = folder.Settings();
  settings.database = database.where;
  settings.client = folder.Root() / "jov-r.exe";
  RunningServer server(settings);
  const int port = server.Server().Port();

  // Before: a session, and a log the server acknowledged.
  Device device(port);
  ASSERT_EQ(device.Login().body.substr(0, 1), "L");
  ASSERT_EQ(device.Post(kPathLogSetDir, "dir=day1").status, 200);
  const std::string log("acknowledged\0before the outage", 30);
  ASSERT_EQ(device.UploadLog("before.log", log).status, 200);

  database.fail();
  // Many devices at once wait for the database: what needs none is still
  // answered at once, the health check from what the instance last knew.
  std::vector<std::future<Reply>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(std::async(std::launch::async, [port] { return Device(port).Login(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Reply client = Device(port).Get("/files/client/jov-r.exe");
  EXPECT_EQ(client.status, 200);
  EXPECT_LT(client.seconds, 1.0);
  const Reply health = Device(port).Get("/health");
  EXPECT_NE(health.status, 0);
  EXPECT_LT(health.seconds, 1.0);
  // A crowd's password checks share the processor before their writes
  // wait for the database (a locked SQLite file can still be read).
  for (auto& reply : waiting) ExpectOutage(reply.get(), "one of many logins", 8.0);
  ExpectOutage(device.Post(kPathGetFile, "f=0"), "a download of a live session");
  ExpectOutage(device.Post(kPathLogSetDir, "dir=day2"), "a log folder of a live session");
  ExpectOutage(device.UploadLog("during.log", "not acknowledged"), "a log upload of a live session");
  database.restore();

  // Service resumes by itself, and the session was never lost.
  for (int i = 0; i < 100 && device.Get("/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(device.Post(kPathGetFile, "f=0").body, "BFalpha");
  EXPECT_EQ(Device(port).Login().body.substr(0, 1), "L");

  // The acknowledged log is stored and indexed; the refused one is not.
  EXPECT_EQ(testing_support::ReadFileBytes(settings.logs / kSerial / "day1" / "before.log"), log);
  std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(database.where, error);
  ASSERT_TRUE(storage) << error;
  const auto logs = storage->Logs(kSerial);
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->front().path, "day1/before.log");
  storage.reset();
  database.cleanUp();
}

// A scratch PostgreSQL cluster of the test's own.
class ScratchCluster {
 public:
  explicit ScratchCluster(const std::string& name = "pg")
      : folder_("/tmp/jov-outage-" + name + "-" + std::to_string(getpid())) {
    const testing_support::ProcessResult started = RunCommand(kPostgresScratch, {"start", folder_.string()});
    if (started.exitStatus != 0) throw std::runtime_error(started.err);
    url_ = started.out.substr(0, started.out.find('\n'));
  }
  ~ScratchCluster() { RunCommand(kPostgresScratch, {"stop", folder_.string()}); }

  const std::string& Url() const { return url_; }
  const fs::path& Folder() const { return folder_; }
  void Stop() { ASSERT_TRUE(PgCtl(folder_, {"-m", "fast", "-w", "stop"})); }
  void Start() { ASSERT_TRUE(PgCtl(folder_, {"-l", (folder_ / "server.log").string(), "-w", "start"})); }

 private:
  fs::path folder_;
  std::string url_;
};

TEST(ServerOutageTest, SqliteLockedByAnotherProcess) {
  const fs::path folder = fs::temp_directory_path() / ("jov-outage-" + std::to_string(getpid()));
  fs::create_directories(folder);
  RunOutage(LockedSqlite(folder / "state.db"));
  fs::remove_all(folder);
}

TEST(ServerOutageTest, PostgresStoppedAndStartedAgain) {
  if (access(kPgCtl, X_OK) != 0) JOV_SKIP_OR_FAIL_IN_CI("no PostgreSQL 15 here (scripts/install-deps installs it)");
  ScratchCluster cluster;
  RunOutage({cluster.Url(), [&] { cluster.Stop(); }, [&] { cluster.Start(); }});
}

// Stopped by a signal, as a stalled machine or a frozen virtual machine
// is: connections stay open and nothing answers on them.
TEST(ServerOutageTest, PostgresPausedAndResumed) {
  if (access(kPgCtl, X_OK) != 0) JOV_SKIP_OR_FAIL_IN_CI("no PostgreSQL 15 here (scripts/install-deps installs it)");
  ScratchCluster cluster;
  RunOutage({cluster.Url(), [&] { SignalCluster(cluster.Folder(), SIGSTOP); },
             [&] { SignalCluster(cluster.Folder(), SIGCONT); }});
}

// Two servers named in one URL, as a primary and its replica under a
// failover manager are: when the first stalls (its machine gone without
// a word), the instance goes on with the second within the deadline
// rather than waiting on the first for each new connection.
TEST(ServerOutageTest, PostgresFirstOfTwoServersStalled) {
  if (access(kPgCtl, X_OK) != 0) JOV_SKIP_OR_FAIL_IN_CI("no PostgreSQL 15 here (scripts/install-deps installs it)");
  ScratchCluster first("first");
  ScratchCluster second("second");
  std::string error;
  for (const ScratchCluster* cluster : {&first, &second}) {
    ASSERT_TRUE(jov_server::SetAccountPassword(cluster->Url(), kSerial, ServedCatalog::Utf8(kPassword), error)) << error;
  }
  ServerFolder folder;
  folder.WriteCatalogFile("a.txt", "alpha");
  jov_server::ServerSettings settings = folder.Settings();
  settings.database = "postgresql:///postgres?host=" + first.Folder().string() + "," + second.Folder().string() +
                      "&user=postgres&target_session_attrs=read-write";
  RunningServer server(settings);
  const int port = server.Server().Port();
  ASSERT_EQ(Device(port).Login().body.substr(0, 1), "L");

  SignalCluster(first.Folder(), SIGSTOP);
  // The connections the pool holds to the first server fail their
  // requests within the deadline; then new ones reach the second.
  bool served = false;
  for (int i = 0; i < 12 && !served; ++i) {
    const Reply reply = Device(port).Login();
    served = reply.status == 200 && reply.body.substr(0, 1) == "L";
    if (!served) ExpectOutage(reply, "a login while the first server stalls");
  }
  EXPECT_TRUE(served) << "never served by the second server";
  SignalCluster(first.Folder(), SIGCONT);
}

// An instance started before its database answers 503 (its health check
// too) and begins serving by itself once the database is there.
TEST(ServerOutageTest, StartedWhilePostgresIsDown) {
  if (access(kPgCtl, X_OK) != 0) JOV_SKIP_OR_FAIL_IN_CI("no PostgreSQL 15 here (scripts/install-deps installs it)");
  ScratchCluster cluster;
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(cluster.Url(), kSerial, ServedCatalog::Utf8(kPassword), error)) << error;
  cluster.Stop();
  ServerFolder folder;
  folder.WriteCatalogFile("a.txt", "alpha");
  jov_server::ServerSettings settings = folder.Settings();
  settings.database = cluster.Url();
  RunningServer server(settings);
  const int port = server.Server().Port();
  EXPECT_EQ(Device(port).Get("/health").status, 503);
  ExpectOutage(Device(port).Login(), "a login before the database came");
  ExpectOutage(Device(port).Post(kPathLogSetDir, "dir=day1"), "a log folder before the database came");

  cluster.Start();
  Device device(port);
  for (int i = 0; i < 600 && device.Get("/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(device.Get("/health").status, 200);
  EXPECT_EQ(device.Login().body.substr(0, 1), "L");
  EXPECT_EQ(device.Post(kPathGetFile, "f=0").body, "BFalpha");
}

}  // namespace
