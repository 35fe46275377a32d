// The server and the tool when the logs folder cannot take a file: full,
// read-only, its mount gone. On a small tmpfs (small_disk.h), so every
// failure is the file system's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "keyed_storage.h"
#include "server/logs/log_store.h"
#include "server_fixture.h"
#include "small_disk.h"
#include "support/process.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"
#include "tool_on_card.h"

using namespace server_testing;

namespace {

constexpr std::size_t kDiskBytes = 256 * 1024;

#define REQUIRE_SMALL_DISK()                                        \
  do {                                                              \
    if (!kNoSmallDisk.empty()) JOV_SKIP_OR_FAIL_IN_CI(kNoSmallDisk); \
  } while (false)

struct Answer {
  int status = 0;
  std::string body;
  std::string retryAfter;
};

// A device's requests with its session cookie.
class Device {
 public:
  explicit Device(int port) : client_("127.0.0.1", port) {}

  Answer Login() { return Post(kPathUpdateCheck, LoginForm()); }
  Answer SetDir(const std::string& value) { return Post(kPathLogSetDir, "dir=" + value); }
  Answer Upload(const std::string& name, const std::string& content) {
    const httplib::MultipartFormDataItems form = {{"file", content, name, "application/octet-stream"},
                                                  {"name", name, "", ""}};
    return Answered(client_.Post(kPathLogUpload, Headers(), form));
  }
  Answer Get(const std::string& path) { return Answered(client_.Get(path)); }

 private:
  Answer Post(const std::string& path, const std::string& body) {
    return Answered(client_.Post(path, Headers(), body, "application/x-www-form-urlencoded"));
  }
  httplib::Headers Headers() const {
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    return headers;
  }
  Answer Answered(const httplib::Result& result) {
    Answer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.retryAfter = result->get_header_value("Retry-After");
    const std::string set = result->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    return answer;
  }

  httplib::Client client_;
  std::string cookie_;
};

// The server with its logs folder on a small disk of its own, mounted
// before the server starts (it notes the mount then).
struct DiskServer {
  explicit DiskServer(int port = 0, const std::string& diskOptions = "")
      : disk(folder.Logs(), kDiskBytes, diskOptions) {
    std::string error;
    if (!jov_server::SetAccountPassword(folder.AccountsFile(), kSerial, ServedCatalog::Utf8(kPassword), error)) {
      throw std::runtime_error(error);
    }
    folder.WriteCatalogFile("a.txt", "alpha");
    jov_server::ServerSettings settings = folder.Settings();
    settings.port = port;
    settings.metricsFrom = {"127.0.0.1"};
    server = std::make_unique<RunningServer>(settings);
  }
  int Port() { return server->Server().Port(); }

  // The samples of /metrics by name and labels.
  std::map<std::string, double> Metrics() {
    const Answer answer = Device(Port()).Get("/metrics");
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::map<std::string, double> samples;
    std::size_t at = 0;
    while (at < answer.body.size()) {
      const std::size_t end = std::min(answer.body.find('\n', at), answer.body.size());
      const std::string line = answer.body.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line[0] == '#') continue;
      const std::size_t space = line.rfind(' ');
      samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
  }

  // Waits (a few seconds at most: the watch looks every second) until
  // /health's body satisfies `wanted`, and returns the last answer.
  Answer HealthOnce(const std::function<bool(const std::string&)>& wanted) {
    Answer health;
    for (int i = 0; i < 100; ++i) {
      health = Device(Port()).Get("/health");
      if (wanted(health.body)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return health;
  }

  // Temporary and probe files anywhere in the logs folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder.Logs(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".upload\\") || name.starts_with(".probe\\")) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> Indexed() const {
    std::string error;
    std::unique_ptr<jov_server::Storage> storage = jov_test::OpenKeyedStorage(folder.AccountsFile(), error);
    EXPECT_TRUE(storage) << error;
    std::vector<std::string> paths;
    if (!storage) return paths;
    const auto logs = storage->Logs(kSerial);
    EXPECT_TRUE(logs);
    if (logs) {
      for (const jov_server::LogRecord& log : *logs) paths.push_back(log.path);
    }
    return paths;
  }

  ServerFolder folder;
  SmallDisk disk;
  std::unique_ptr<RunningServer> server;
};

// The logs folder, where the watch writes, and the folder the device
// announced, where its upload goes.
void SetImmutable(SmallDisk& disk, bool immutable) {
  disk.SetImmutable("", immutable);
  disk.SetImmutable(std::string(kSerial) + "/day1", immutable);
}

bool SaysFolderFails(const std::string& health, const std::string& reason) {
  return health.find("\nlogs: " + reason + " (") != std::string::npos;
}

TEST(ServerLogDiskTest, AnUploadTheLogsFolderCannotTakeIsRefusedToComeBackAndLeavesNothing) {
  REQUIRE_SMALL_DISK();
  const auto nothing = [](SmallDisk&) {};
  const struct {
    const char* what;
    std::function<void(SmallDisk&)> fail;
    std::size_t logBytes;
    int status;
    std::string reason;
    bool folderFails;  // as the watch sees it, before any upload
    std::function<void(SmallDisk&)> clear;
  } cases[] = {
      {"full in the middle of an upload", nothing, 4 * kDiskBytes, 507, "full", false, nothing},
      {"full before the upload", [](SmallDisk& d) { d.Fill(); }, 1000, 507, "full", true,
       [](SmallDisk& d) { d.Unfill(); }},
      {"read-only", [](SmallDisk& d) { d.SetReadOnly(true); }, 1000, 503, "read_only", true,
       [](SmallDisk& d) { d.SetReadOnly(false); }},
      // Room left, but no file can be made: only a write tells.
      {"no file can be made there", [](SmallDisk& d) { SetImmutable(d, true); }, 1000, 503, "unavailable", true,
       [](SmallDisk& d) { SetImmutable(d, false); }},
      {"its mount gone, the empty mount point left", [](SmallDisk& d) { d.Unmount(); }, 1000, 503, "unavailable",
       true, [](SmallDisk& d) { d.Mount(); }},
      {"the folder itself gone", [](SmallDisk& d) { d.Remove(); }, 1000, 503, "unavailable", true,
       [](SmallDisk& d) { d.Restore(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskServer served;
    Device device(served.Port());
    ASSERT_EQ(device.Login().body.substr(0, 1), "L");
    ASSERT_EQ(device.SetDir("day1").status, 200);

    c.fail(served.disk);
    if (c.folderFails) {
      // Seen by the watch alone; the updates go on, so the instance stays in.
      const Answer health = served.HealthOnce([&](const std::string& body) { return SaysFolderFails(body, c.reason); });
      EXPECT_EQ(health.status, 200);
      EXPECT_TRUE(health.body.starts_with("OK\n")) << health.body;
      EXPECT_TRUE(SaysFolderFails(health.body, c.reason)) << health.body;
      EXPECT_EQ(served.Metrics()["jov_log_store_writable"], 0);
    }

    const Answer refused = device.Upload("run.log", std::string(c.logBytes, 'x'));
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_FALSE(refused.retryAfter.empty());
    EXPECT_EQ(refused.body.find(served.folder.Root().string()), std::string::npos) << refused.body;
    // Nothing half-written stays, nothing is indexed, and no room stays
    // reserved for the device.
    EXPECT_EQ(served.Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(served.Indexed(), std::vector<std::string>{});
    const jov_server::LogUsage usage = jov_server::LogStore(served.folder.Logs(), {}).UsageOf(kSerial);
    EXPECT_EQ(usage.bytes, 0u);
    EXPECT_EQ(usage.uploads, 0u);

    std::map<std::string, double> metrics = served.Metrics();
    for (const std::string reason : {"full", "read_only", "unavailable"}) {
      EXPECT_EQ(metrics["jov_log_uploads_refused_total{reason=\"" + reason + "\"}"], reason == c.reason ? 1 : 0)
          << reason;
    }
    const Answer told = Device(served.Port()).Get("/health");
    EXPECT_NE(told.body.find("\nlogs: last upload refused "), std::string::npos) << told.body;
    EXPECT_NE(told.body.find("ago: " + c.reason + " ("), std::string::npos) << told.body;

    // Once the folder takes files again, so does the server.
    c.clear(served.disk);
    const Answer recovered =
        served.HealthOnce([&](const std::string& body) { return !SaysFolderFails(body, c.reason); });
    EXPECT_FALSE(SaysFolderFails(recovered.body, c.reason)) << recovered.body;
    metrics = served.Metrics();
    EXPECT_EQ(metrics["jov_log_store_writable"], 1);
    EXPECT_GT(metrics["jov_log_store_free_bytes"], kDiskBytes * 3 / 4);
    const Answer stored = device.Upload("run.log", "stored now");
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(testing_support::ReadFileBytes(served.folder.Logs() / kSerial / "day1" / "run.log"), "stored now");
    EXPECT_EQ(served.Indexed(), std::vector<std::string>{"day1/run.log"});
  }
}

TEST(ServerLogDiskTest, MetricsTellTheRoomLeft) {
  REQUIRE_SMALL_DISK();
  DiskServer served;
  std::map<std::string, double> metrics = served.Metrics();
  EXPECT_EQ(metrics["jov_log_store_writable"], 1);
  EXPECT_GT(metrics["jov_log_store_free_bytes"], kDiskBytes * 3 / 4);
  EXPECT_LE(metrics["jov_log_store_free_bytes"], kDiskBytes);
  EXPECT_GT(metrics["jov_log_store_free_files"], 0);
  EXPECT_EQ(Device(served.Port()).Get("/health").body, "OK");

  served.disk.Fill();
  served.HealthOnce([](const std::string& body) { return SaysFolderFails(body, "full"); });
  metrics = served.Metrics();
  EXPECT_EQ(metrics["jov_log_store_free_bytes"], 0);
  EXPECT_EQ(metrics["jov_log_store_writable"], 0);

  // Without its folder the room is not told at all (it would be the file
  // system's around the mount point).
  served.disk.Unfill();
  served.disk.Unmount();
  served.HealthOnce([](const std::string& body) { return SaysFolderFails(body, "unavailable"); });
  metrics = served.Metrics();
  EXPECT_EQ(metrics.count("jov_log_store_free_bytes"), 0u);
  EXPECT_EQ(metrics["jov_log_store_writable"], 0);
}

// A file system that counts no files (tmpfs without an inode limit, btrfs)
// tells 0 files free: that is no full folder, and no figure to alert on.
TEST(ServerLogDiskTest, AFileSystemWithoutAFileCountIsNotFull) {
  REQUIRE_SMALL_DISK();
  DiskServer served(0, "nr_inodes=0");
  Device device(served.Port());
  ASSERT_EQ(device.Login().body.substr(0, 1), "L");
  EXPECT_EQ(device.Upload("run.log", "stored").status, 200);
  const std::map<std::string, double> metrics = served.Metrics();
  EXPECT_EQ(metrics.at("jov_log_store_writable"), 1);
  EXPECT_EQ(metrics.count("jov_log_store_free_files"), 0u);
  EXPECT_EQ(Device(served.Port()).Get("/health").body, "OK");
}

TEST(ServerLogDiskTest, TheToolKeepsItsLogsWhileTheServersLogDiskIsFullAndSendsThemLater) {
  REQUIRE_SMALL_DISK();
  DiskServer served(JOV_TEST_SERVER_PORT);
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(served.folder.AccountsFile(), kToolSerial, kToolPassword, error))
      << error;
  served.disk.Fill();

  testing_support::TempCard card;
  PutToolOnCard(card);
  card.Write("logs/top.log", "top");
  card.Write("logs/day1/a.log", "log a");

  // The update itself goes on; the logs stay on the card.
  const testing_support::ProcessResult update = RunTool(card, "/b");
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(update.out, "Connecting to server.. \nDownloading file: a.txt - 5 bytes OK\n");
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(card.Read("a.txt"), "alpha");
  ASSERT_TRUE(card.Exists("logs/top.log"));
  ASSERT_TRUE(card.Exists("logs/day1/a.log"));
  EXPECT_EQ(card.Read("logs/top.log"), "top");
  EXPECT_EQ(card.Read("logs/day1/a.log"), "log a");
  EXPECT_GE(served.Metrics()["jov_log_uploads_refused_total{reason=\"full\"}"], 1);

  // Room again: the next run sends them and clears the card's log folder.
  served.disk.Unfill();
  const testing_support::ProcessResult again = RunTool(card, "/b");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(testing_support::ReadFileBytes(served.folder.Logs() / kToolSerial / "top.log"), "top");
  EXPECT_EQ(testing_support::ReadFileBytes(served.folder.Logs() / kToolSerial / "day1" / "a.log"), "log a");
  EXPECT_FALSE(card.Exists("logs/top.log"));
  EXPECT_FALSE(card.Exists("logs/day1/a.log"));
}

}  // namespace
