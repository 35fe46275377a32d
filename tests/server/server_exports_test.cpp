// What the console and the API hand out as files on the real server: the
// audit log's exports and a device's logs as one archive, streamed in
// bounded memory and only a few at once; stored logs that are no regular
// file; CSV that no spreadsheet runs; JSON valid whatever the stored text;
// page numbers past any integer.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "console_fleet.h"
#include "raw_client.h"
#include "server/catalog/published_path.h"
#include "text/utf.h"

using namespace server_testing;

namespace {

using namespace std::chrono_literals;

void OnDatabase(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// `count` entries after the last, each with before and after texts of
// `textBytes`: the chain does not matter to an export.
void AddAuditEntries(const std::filesystem::path& database, int count, int textBytes) {
  OnDatabase(database, "INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, "
                       "prev_digest, digest) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(count) +
                           ") SELECT (SELECT coalesce(max(id), 0) FROM audit_log) + i, 1000, 'operator', 'bulk', "
                           "'tag', 'JOV-BULK-' || i, hex(zeroblob(" + std::to_string(textBytes / 2) +
                           ")), hex(zeroblob(" + std::to_string(textBytes / 2) + ")), '', '' FROM n");
}

// The body of a chunked reply in `raw` (head and all), and whether its last
// chunk came: a reply broken off has none.
std::string Dechunked(const std::string& raw, bool& complete) {
  complete = false;
  std::string body;
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const std::size_t line = raw.find("\r\n", at);
    if (line == std::string::npos) return body;
    const std::size_t size = std::strtoul(raw.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0) {
      complete = raw.compare(line, 4, "\r\n\r\n") == 0;
      return body;
    }
    if (line + 2 + size > raw.size()) return body;
    body.append(raw, line + 2, size);
    at = line + 2 + size + 2;
  }
}

// Reads a chunked reply to its end, or until the server breaks it off or
// `limit` passes.
std::string ReadChunkedReply(RawClient& client, std::string raw, bool& complete,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  while (!raw.ends_with("\r\n0\r\n\r\n") && !closed && std::chrono::steady_clock::now() < end) {
    raw += client.Read(200ms, &closed, std::size_t(1) << 30);
  }
  return Dechunked(raw, complete);
}

// A signed-in operator, and raw requests sent with their cookie.
class SignedIn {
 public:
  explicit SignedIn(ConsoleFleet& fleet) : fleet_(fleet), browser_(fleet.Port()) {
    EXPECT_EQ(browser_.SignIn("victor", "victor-password-1"), 303);
  }
  ConsoleClient& Browser() { return browser_; }

  // A request whose reply is left unread after its head.
  std::unique_ptr<RawClient> Open(const std::string& path, std::string& head, const char* method = "GET") {
    auto client = std::make_unique<RawClient>(fleet_.Port());
    EXPECT_TRUE(client->Send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\nCookie: jov_console=" +
                             browser_.Cookies()["jov_console"] + "\r\n\r\n"));
    head = client->ReadHead(10s);
    return client;
  }

 private:
  ConsoleFleet& fleet_;
  ConsoleClient browser_;
};

std::string HeaderOf(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A device's update check, as the tool sends it: it must keep working
// whatever the exports do.
std::string UpdateCheck(int port) {
  httplib::Client device("127.0.0.1", port);
  device.set_read_timeout(5, 0);
  const auto reply = device.Post("/script/update.php", Utf16ToUtf8(Login("JOV-R1-1")),
                                 "application/x-www-form-urlencoded");
  return reply ? reply->body.substr(0, 1) : "no answer";
}

TEST(ServerExportsTest, AuditExportsReadTheLogInPagesAndOnlyAFewAtOnce) {
  ConsoleFleet fleet;
  // About 30 MB of JSON: far more than the sockets between hold.
  AddAuditEntries(fleet.Database(), 3500, 4000);
  SignedIn operatorSession(fleet);
  const char* exports[] = {"/console/audit.json", "/console/audit.csv", "/console/audit.json", "/console/audit.csv"};
  std::vector<std::unique_ptr<RawClient>> readers;
  std::vector<std::string> raws;
  for (const char* path : exports) {
    std::string head;
    readers.push_back(operatorSession.Open(path, head));
    EXPECT_EQ(StatusOf(head), 200) << path;
    EXPECT_EQ(HeaderOf(head, "Transfer-Encoding"), "chunked") << head;
    raws.push_back(head);
  }
  // Past the few at once: come back later; never a thread taken from the
  // devices.
  std::string head;
  auto refused = operatorSession.Open("/console/audit.csv", head);
  EXPECT_EQ(StatusOf(head), 503) << head;
  EXPECT_FALSE(HeaderOf(head, "Retry-After").empty()) << head;
  EXPECT_EQ(UpdateCheck(fleet.Port()), "L");

  // Read a page at a time: an entry appended while they wait is in each.
  jov_server::AuditEntry appended;
  appended.at = 2000;
  appended.actorKind = "operator";
  appended.actor = "alice";
  appended.action = "tag";
  appended.target = "appended-while-exporting";
  ASSERT_TRUE(fleet.Db().Audit(appended));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    bool complete = false;
    const std::string body = ReadChunkedReply(*readers[i], raws[i], complete);
    EXPECT_TRUE(complete) << exports[i];
    EXPECT_NE(body.find("JOV-BULK-3500"), std::string::npos) << exports[i];
    EXPECT_NE(body.find("appended-while-exporting"), std::string::npos)
        << exports[i] << ": the export was read whole before it was sent";
    if (std::string_view(exports[i]).ends_with(".json")) {
      EXPECT_TRUE(body.starts_with("[\n  {\"id\": 1, ")) << body.substr(0, 100);
      EXPECT_TRUE(body.ends_with("}\n]\n"));
    } else {
      EXPECT_TRUE(body.starts_with("id,at,actor_kind,")) << body.substr(0, 100);
    }
  }
  readers.clear();
  refused.reset();
  // Their slots are free again.
  auto again = operatorSession.Open("/console/audit.json", head);
  EXPECT_EQ(StatusOf(head), 200) << head;
}

// The files right in `folder` that this process holds open, unnamed ones
// ("#inode (deleted)") included.
std::vector<std::string> OpenFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(item.path(), error);
    if (!error && target.parent_path() == folder) found.push_back(target.string());
  }
  return found;
}

TEST(ServerExportsTest, LogArchivesStreamWithoutATemporaryCopyAndOnlyAFewAtOnce) {
  ServerFolder temp;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", temp.Root().c_str(), 1);
  {
    ConsoleFleet fleet;
    // 48 MiB (sparse: no disk), and a log indexed with another size.
    const std::filesystem::path device = fleet.Logs() / "JOV-R2-1";
    std::filesystem::create_directories(device);
    constexpr std::uint64_t kBig = 48u << 20;
    testing_support::WriteFileBytes(device / "big.log", "");
    ASSERT_EQ(truncate((device / "big.log").c_str(), kBig), 0);
    ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", "big.log", kBig, 1000}));
    testing_support::WriteFileBytes(device / "other.log", "eleven bytes");
    ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", "other.log", 11, 1001}));

    SignedIn operatorSession(fleet);
    std::vector<std::unique_ptr<RawClient>> readers;
    std::vector<std::string> raws;
    for (int i = 0; i < 16; ++i) {
      std::string head;
      readers.push_back(operatorSession.Open("/console/logs?serial=JOV-R2-1", head));
      EXPECT_EQ(StatusOf(head), 200) << i;
      EXPECT_EQ(HeaderOf(head, "X-Content-Type-Options"), "nosniff");
      raws.push_back(head);
    }
    std::string head;
    auto refused = operatorSession.Open("/console/logs?serial=JOV-R2-1", head);
    EXPECT_EQ(StatusOf(head), 503) << head;
    EXPECT_FALSE(HeaderOf(head, "Retry-After").empty()) << head;
    EXPECT_EQ(UpdateCheck(fleet.Port()), "L");
    // Sixteen archives on their way: not one copy of one in the temporary
    // folder, named or unnamed (the fleet's own folders are in it too).
    EXPECT_EQ(OpenFilesIn(temp.Root()), std::vector<std::string>{});
    for (const auto& item : std::filesystem::directory_iterator(temp.Root())) {
      EXPECT_TRUE(item.is_directory()) << item.path();
    }

    bool complete = false;
    const std::string tar = ReadChunkedReply(*readers[0], raws[0], complete);
    ASSERT_TRUE(complete);
    EXPECT_EQ(tar.size() % 512, 0u);
    EXPECT_GT(tar.size(), kBig);
    EXPECT_NE(tar.find("JOV-R2-1/big.log"), std::string::npos);
    EXPECT_EQ(tar.find("JOV-R2-1/other.log"), std::string::npos) << "a log of another size than indexed";
    EXPECT_NE(tar.find("other.log (12 bytes in the store, 11 indexed)"), std::string::npos);

    // A log that shrinks while it is sent breaks the archive off: never an
    // entry shorter than its header says.
    ASSERT_EQ(truncate((device / "big.log").c_str(), 1 << 20), 0);
    ReadChunkedReply(*readers[1], raws[1], complete);
    EXPECT_FALSE(complete) << "an archive with a short entry was sent as whole";
    readers.clear();
    refused.reset();
  }
  if (tmpdir != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Lets go every reader a FIFO holds: a server that opened it blocking
// would otherwise never stop.
struct FifoReleaser {
  std::filesystem::path fifo;
  ~FifoReleaser() {
    for (int i = 0; i < 200; ++i) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) break;
      close(fd);
      std::this_thread::sleep_for(5ms);
    }
  }
};

// True while some process has the FIFO open to read.
bool FifoHasReader(const std::filesystem::path& fifo) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(ServerExportsTest, AFifoAtALogsPathIsRefusedAtOnceAndTheHeadOfAnArchiveReadsNoLog) {
  ConsoleFleet fleet;
  const std::filesystem::path device = fleet.Logs() / "JOV-R2-1";
  std::filesystem::create_directories(device);
  const std::filesystem::path fifo = device / "pipe.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoReleaser releaser{fifo};
  ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", "pipe.log", 10, 1000}));
  SignedIn operatorSession(fleet);

  // The head of an archive opens no log at all.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
  std::string head;
  auto headOnly = operatorSession.Open("/console/logs?serial=JOV-R2-1", head, "HEAD");
  EXPECT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(HeaderOf(head, "Content-Type"), "application/x-tar");
  std::this_thread::sleep_for(200ms);
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "a HEAD request began the archive";
  EXPECT_FALSE(FifoHasReader(fifo));
  close(watch);

  // More requests at once than the database has threads: each answered at
  // once, and the devices still served.
  const std::string cookie = "jov_console=" + operatorSession.Browser().Cookies()["jov_console"];
  const int port = fleet.Port();
  std::vector<std::future<int>> downloads;
  for (int i = 0; i < 40; ++i) {
    downloads.push_back(std::async(std::launch::async, [cookie, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(5, 0);
      const auto reply = client.Get("/console/log?serial=JOV-R2-1&path=pipe.log", {{"Cookie", cookie}});
      return reply ? reply->status : 0;
    }));
  }
  for (auto& download : downloads) EXPECT_EQ(download.get(), 410);
  EXPECT_EQ(UpdateCheck(fleet.Port()), "L");

  const auto archive = operatorSession.Browser().Get("/console/logs?serial=JOV-R2-1");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_NE(archive->body.find("pipe.log\n"), std::string::npos) << "the FIFO is named in the note";
  EXPECT_FALSE(FifoHasReader(fifo));
}

TEST(ServerExportsTest, AuditCsvCellsNeverRunAsFormulas) {
  ConsoleFleet fleet;
  // A target as stored, and its cell: a quote before what a spreadsheet
  // would run, and before a quote, so one quote taken off gives it back.
  const struct {
    std::string target;
    std::string cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+1", "\"'+1+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"'quoted", "\"''quoted\""},
      {"JOV-R2-1", "\"JOV-R2-1\""},
      {"a=b", "\"a=b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    jov_server::AuditEntry entry;
    entry.at = 1000;
    entry.actorKind = "operator";
    entry.actor = "alice";
    entry.action = "tag";
    entry.target = c.target;
    ASSERT_TRUE(fleet.Db().Audit(entry));
  }
  SignedIn operatorSession(fleet);
  const auto csv = operatorSession.Browser().Get("/console/audit.csv");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200);
  for (const auto& c : cases) {
    EXPECT_NE(csv->body.find(",\"tag\"," + c.cell + ","), std::string::npos) << c.cell << " in\n" << csv->body;
  }
}

TEST(ServerExportsTest, StoredTextThatIsNotUtf8GivesValidJson) {
  ConsoleFleet fleet;
  // Rows an earlier version may have left: bytes that are no UTF-8, and
  // control characters.
  OnDatabase(fleet.Database(),
             "INSERT INTO audit_log (id, at, actor_kind, actor, action, target, before_value, after_value, "
             "prev_digest, digest) VALUES ((SELECT max(id) FROM audit_log) + 1, 1000, 'operator', 'alice', 'tag', "
             "CAST(X'4A4F56FF2DC0AF2D' AS TEXT), CAST(X'EDA080E282' AS TEXT), CAST(X'011F7FC3A4' AS TEXT), "
             "'', '')");
  ASSERT_EQ(UpdateCheck(fleet.Port()), "L");  // JOV-R1-1's record
  OnDatabase(fleet.Database(), "UPDATE devices SET client_version = CAST(X'3330FE34' AS TEXT)");
  const std::string token = fleet.Token("reader", "viewer");
  httplib::Client api("127.0.0.1", fleet.Port());
  SignedIn operatorSession(fleet);
  const struct {
    std::string what;
    httplib::Result reply;
    std::string holds;
  } cases[] = {
      {"console export", operatorSession.Browser().Get("/console/audit.json"),
       "\"target\": \"JOV\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD-\""},
      {"api audit", api.Get("/api/v1/audit?limit=5", {{"Authorization", "Bearer " + token}}),
       "\"after\": \"\\u0001\\u001f\\u007f\xC3\xA4\""},
      {"api devices", api.Get("/api/v1/devices", {{"Authorization", "Bearer " + token}}),
       "\"client_version\": \"30\xEF\xBF\xBD" "4\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.reply) << c.what;
    EXPECT_EQ(c.reply->status, 200) << c.what;
    EXPECT_TRUE(jov_server::IsValidUtf8(c.reply->body)) << c.what;
    EXPECT_NE(c.reply->body.find(c.holds), std::string::npos) << c.what << ": " << c.reply->body;
  }
}

TEST(ServerExportsTest, EveryExportAndDownloadIsNeverSniffed) {
  ConsoleFleet fleet;
  const std::filesystem::path device = fleet.Logs() / "JOV-R2-1";
  std::filesystem::create_directories(device);
  testing_support::WriteFileBytes(device / "a.log", "<html><script>alert(1)</script>");
  ASSERT_TRUE(fleet.Db().RecordLog({"JOV-R2-1", "a.log", 31, 1000}));
  const std::string token = fleet.Token("reader", "viewer");
  SignedIn operatorSession(fleet);
  httplib::Client api("127.0.0.1", fleet.Port());
  const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
  const struct {
    const char* path;
    httplib::Result reply;
  } cases[] = {
      {"/console/audit.csv", operatorSession.Browser().Get("/console/audit.csv")},
      {"/console/audit.json", operatorSession.Browser().Get("/console/audit.json")},
      {"/console/log", operatorSession.Browser().Get("/console/log?serial=JOV-R2-1&path=a.log")},
      {"/console/logs", operatorSession.Browser().Get("/console/logs?serial=JOV-R2-1")},
      {"/api/v1/log", api.Get("/api/v1/log?serial=JOV-R2-1&path=a.log", bearer)},
      {"/api/v1/logs", api.Get("/api/v1/logs?serial=JOV-R2-1", bearer)},
      {"/api/v1/audit", api.Get("/api/v1/audit", bearer)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.reply) << c.path;
    EXPECT_EQ(c.reply->status, 200) << c.path;
    EXPECT_EQ(c.reply->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

TEST(ServerExportsTest, PageNumbersPastAnyIntegerAreClamped) {
  ConsoleFleet fleet;
  SignedIn operatorSession(fleet);
  const struct {
    const char* page;
    bool firstPage;  // shows the first devices
  } cases[] = {
      {"0", true},
      {"-1", true},
      {"abc", true},
      {"1", false},
      {"184467440737095517", false},   // times 50 wraps past 2^64
      {"9223372036854775807", false},  // the largest long
      {"99999999999999999999", false}, // past every integer
      {"000000000000000000000000000000000000001", false},
  };
  for (const auto& c : cases) {
    const auto reply = operatorSession.Browser().Get(std::string("/console/devices?page=") + c.page);
    ASSERT_TRUE(reply) << c.page;
    EXPECT_EQ(reply->status, 200) << c.page;
    EXPECT_EQ(reply->body.find(">JOV-R1-1</a>") != std::string::npos, c.firstPage) << c.page;
    EXPECT_EQ(reply->body.find("page=-"), std::string::npos) << c.page;
    EXPECT_EQ(reply->body.find("page=18446744"), std::string::npos) << c.page;
  }
}

}  // namespace
