// What an attacker on the network can send, one row per fault the server
// once had, each from raw sockets on loopback. After every row the server's
// peak memory is still bounded, a real device still gets its update list,
// and the row checks what was refused and how.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "raw_client.h"
#include "server_fixture.h"

using namespace server_testing;
using namespace std::chrono_literals;

namespace {

// Sanitizers multiply every memory figure; the behaviour is checked all
// the same, only the bound is not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
#else
constexpr bool kMemoryMeasurable = true;
#endif

constexpr std::size_t kMemoryBoundMiB = 300;

// The peak resident memory of this process (the server runs in it), MiB.
std::size_t PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

constexpr const char* kManualName = "m.pdf";
const std::string kManual = "%PDF-1.4 " + std::string(1 << 20, 'm');

struct Target {
  ServedCatalog served{{{"a.txt", "alpha"}}, [](jov_server::ServerSettings& s) {
                         testing_support::WriteFileBytes(s.catalog.parent_path() / kManualName, kManual);
                         s.manual = s.catalog.parent_path() / kManualName;
                         // Short deadlines, so that the rows see them pass.
                         s.keepAliveIdle = 2s;
                         s.headTime = 1s;
                         s.bodyGrace = 1s;
                       }};
  int port = served.server->Server().Port();
  std::string base = served.server->Base();

  std::string LoginForm(const std::string& serial, const std::string& password) const {
    return "serial=" + serial + "&pwd=" + password + "&notify=1&clientversion=303";
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") const {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

void ExpectDeviceGetsList(const Target& target) {
  CHttpTransfer device;
  const Reply reply = Post(device, target.base + kPathUpdateCheck, LoginParameters());
  EXPECT_EQ(reply.body.substr(0, 1), "L") << "a real device got no list";
}

using Row = std::function<void(Target&)>;

void CompressedBody(Target& target) {
  for (const char* encoding : {"br", "gzip"}) {
    RawClient attacker(target.port);
    // Whatever the bytes unpack to, they are never unpacked.
    const std::string body(841, '\x1f');
    ASSERT_TRUE(attacker.Send(target.Post(kPathUpdateCheck, body, std::string("Content-Encoding: ") + encoding +
                                                                      "\r\n")));
    bool closed = false;
    const std::string reply = attacker.Read(5s, &closed);
    EXPECT_EQ(StatusOf(reply), 415) << encoding;
    EXPECT_TRUE(closed) << encoding;
  }
}

void ChunkedBodyFarOverTheLimit(Target& target) {
  RawClient attacker(target.port);
  ASSERT_TRUE(attacker.Send("POST /script/update.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 's') + "\r\n";
  std::size_t sent = 0;
  for (int i = 0; i < 4096 && attacker.Send(chunk); ++i) sent += chunk.size();  // at most 256 MiB
  bool closed = false;
  const std::string reply = attacker.Read(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 64u << 20) << "the server kept reading a body far over the form limit";
  EXPECT_EQ(reply.find("\r\n\r\nL"), std::string::npos);
}

void HugeHead(Target& target) {
  RawClient attacker(target.port);
  ASSERT_TRUE(attacker.Send("POST /script/update.php HTTP/1.1\r\nHost: x\r\n"));
  const std::string line = "X-Filler: " + std::string(8000, 'h') + "\r\n";
  std::size_t sent = 0;
  for (int i = 0; i < 20000 && attacker.Send(line); ++i) sent += line.size();
  bool closed = false;
  const std::string reply = attacker.Read(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 64u << 20) << "the server kept reading a head far over its limit";
  const int status = StatusOf(reply);
  EXPECT_TRUE(status == 0 || status == 413 || status == 431) << status;
}

void TricklingAndIdleConnections(Target& target) {
  // 100 that trickle a header line every half second, 300 that send nothing,
  // from three addresses (each under the per-address cap).
  std::vector<std::unique_ptr<RawClient>> trickling;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    trickling.push_back(std::make_unique<RawClient>(target.port, "127.0.0.2"));
    trickling.back()->Send("POST /script/update.php HTTP/1.1\r\n");
  }
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(target.port, i % 2 ? "127.0.0.3" : "127.0.0.4"));
  // While they are held, a device is answered.
  ExpectDeviceGetsList(target);
  int stillOpen = 0;
  for (int round = 0; round < 10; ++round) {  // 5 s: past the head and idle deadlines
    stillOpen = 0;
    for (auto& client : trickling) stillOpen += client->Send("X-Slow: 1\r\n") ? 1 : 0;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(stillOpen, 0) << "connections trickling their head were not cut off";
  int idleOpen = 0;
  for (auto& client : idle) {
    bool closed = false;
    client->Read(10ms, &closed);
    idleOpen += closed ? 0 : 1;
  }
  EXPECT_EQ(idleOpen, 0) << "idle connections outlived the keep-alive deadline";
}

void TrickledBody(Target& target) {
  RawClient attacker(target.port);
  ASSERT_TRUE(attacker.Send("POST /script/update.php HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n"));
  bool open = true;
  for (int i = 0; i < 40 && open; ++i) {  // at most 8 s; the grace is 1 s, the rate 1 KiB/s
    open = attacker.Send("s");
    bool closed = false;
    attacker.Read(200ms, &closed);
    open = open && !closed;
  }
  EXPECT_FALSE(open) << "a body trickled byte by byte was not cut off";
}

void ConnectionsOverThePerAddressCap(Target& target) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<RawClient>(target.port, "127.0.0.9"));
  // The server closes the ones over the cap as it accepts them.
  int refused = 0;
  std::vector<bool> seen(clients.size(), false);
  for (int round = 0; round < 50 && refused < 300 - 256; ++round) {
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      bool closed = false;
      if (!seen[i]) clients[i]->Read(1ms, &closed);
      if (closed) seen[i] = true;
      refused += closed ? 1 : 0;
    }
  }
  EXPECT_GE(refused, 300 - 256);
  EXPECT_LE(refused, 300 - 256 + 10);
}

void SlowReadersOfADownload(Target& target) {
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 40; ++i) {
    readers.push_back(std::make_unique<RawClient>(target.port, "127.0.0.5"));
    readers.back()->Send(std::string("GET /files/manual/") + kManualName + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  ExpectDeviceGetsList(target);  // while none of them reads
}

void ManyRanges(Target& target) {
  RawClient attacker(target.port);
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 700; ++i) ranges += ",0-";
  ASSERT_TRUE(attacker.Send(std::string("GET /files/manual/") + kManualName + " HTTP/1.1\r\nHost: x\r\nRange: " +
                            ranges + "\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string reply = attacker.Read(10s, &closed, 4096);
  EXPECT_EQ(StatusOf(reply), 200);
  EXPECT_LE(attacker.Total(), kManual.size() + 1024) << "sent more than the file once";

  // One range is honoured.
  RawClient one(target.port);
  one.Send(std::string("GET /files/manual/") + kManualName +
           " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-7\r\nConnection: close\r\n\r\n");
  const std::string part = one.Read(5s);
  EXPECT_EQ(StatusOf(part), 206);
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), "%PDF-1.4");
}

void RangeOnGetFile(Target& target) {
  CHttpTransfer device;
  ASSERT_EQ(Post(device, target.base + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
  struct curl_slist* cookies = nullptr;
  curl_easy_getinfo(device.handle, CURLINFO_COOKIELIST, &cookies);
  ASSERT_NE(cookies, nullptr);
  const std::string line = cookies->data;
  curl_slist_free_all(cookies);
  const std::string id = line.substr(line.rfind('\t') + 1);
  RawClient client(target.port);
  client.Send(target.Post(kPathGetFile, "f=0", "Cookie: JOVSESSION=" + id + "\r\nRange: bytes=2-3\r\n"));
  const std::string reply = client.Read(2s);
  EXPECT_EQ(StatusOf(reply), 200);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "BFalpha");
}

void PasswordGuessing(Target& target) {
  // Someone guesses the password of another device; the real device (the
  // row's check afterwards) is not locked out.
  std::string error;
  ASSERT_TRUE(jov_server::SetAccountPassword(target.served.folder.AccountsFile(), "JOV-000456", "other-password",
                                             error));
  jov_server::Accounts& accounts = target.served.server->Server().Context().accounts;
  const std::uint64_t before = accounts.Checks();
  std::string last;
  for (int i = 0; i < 40; ++i) {
    RawClient guesser(target.port, "127.0.0.6");
    guesser.Send(target.Post(kPathUpdateCheck, target.LoginForm("JOV-000456", "guess" + std::to_string(i))));
    last = guesser.Read(5s);
  }
  // Throttled guesses get the refusal the tool knows, without a hash.
  EXPECT_EQ(last.substr(last.find("\r\n\r\n") + 4), "I: login refused");
  EXPECT_LE(accounts.Checks() - before, 12u) << "every guess cost a password hash";
}

void ConcurrentLogins(Target& target) {
  // Fifty at once, each a hash of 64 MiB: they run a few at a time.
  std::vector<std::unique_ptr<RawClient>> logins;
  for (int i = 0; i < 50; ++i) {
    logins.push_back(std::make_unique<RawClient>(target.port, "127.0.0.7"));
    logins.back()->Send(target.Post(kPathUpdateCheck, target.LoginForm("JOV-9" + std::to_string(i), "wrong-pass")));
  }
  int refused = 0;
  for (auto& login : logins) {
    const std::string reply = login->Read(60s, nullptr, 4096);
    refused += reply.find("I: login refused") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refused, 50);
}

void AmbiguousFraming(Target& target) {
  const std::string next = "GET /files/manual/" + std::string(kManualName) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string form = "serial=a&pwd=b";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::string head = "POST /script/update.php HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"Transfer-Encoding with Content-Length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 19\r\n\r\ne\r\n" + form + "\r\n0\r\n\r\n"},
      {"two Content-Length", head + "Content-Length: 14\r\nContent-Length: 15\r\n\r\n" + form},
      {"Transfer-Encoding: xchunked", head + "Transfer-Encoding: xchunked\r\n\r\ne\r\n" + form + "\r\n0\r\n\r\n"},
      {"Transfer-Encoding: chunked, identity",
       head + "Transfer-Encoding: chunked, identity\r\n\r\ne\r\n" + form + "\r\n0\r\n\r\n"},
      {"non-digit Content-Length", head + "Content-Length: +14\r\n\r\n" + form},
      {"chunk size 0x5", head + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient attacker(target.port);
    attacker.Send(c.request + next);
    bool closed = false;
    const std::string reply = attacker.Read(5s, &closed);
    const int status = StatusOf(reply);
    EXPECT_TRUE(status == 400 || status == 0) << reply;
    EXPECT_TRUE(closed);
    // The request behind it was never served (the library's own refusal of
    // a malformed length may repeat its head, never anything else).
    EXPECT_EQ(reply.find("%PDF"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  }
}

TEST(ServerAttackTest, EveryAttackIsRefusedWithinBoundsAndDevicesAreStillServed) {
  Target target;
  const std::pair<const char*, Row> rows[] = {
      {"compressed request bodies", CompressedBody},
      {"a chunked body far over the form limit", ChunkedBodyFarOverTheLimit},
      {"20,000 header lines of 8 KB", HugeHead},
      {"trickling and idle connections", TricklingAndIdleConnections},
      {"a body trickled byte by byte", TrickledBody},
      {"connections over the per-address cap", ConnectionsOverThePerAddressCap},
      {"slow readers of a download", SlowReadersOfADownload},
      {"700 ranges of one file", ManyRanges},
      {"a range on get.php", RangeOnGetFile},
      {"password guessing", PasswordGuessing},
      {"50 concurrent logins", ConcurrentLogins},
      {"ambiguous framing", AmbiguousFraming},
  };
  // JOV_ATTACK_ROW=<name> runs one row alone, when looking into it; a name
  // that is no row's fails rather than running none.
  const char* only = std::getenv("JOV_ATTACK_ROW");
  if (only != nullptr) {
    const bool known =
        std::any_of(std::begin(rows), std::end(rows), [only](const auto& row) { return row.first == std::string(only); });
    ASSERT_TRUE(known) << "JOV_ATTACK_ROW names no row: " << only;
  }
  for (const auto& [name, row] : rows) {
    if (only != nullptr && std::string(only) != name) continue;
    SCOPED_TRACE(name);
    row(target);
    ExpectDeviceGetsList(target);
    if (kMemoryMeasurable) {
      EXPECT_LT(PeakMiB(), kMemoryBoundMiB) << "peak resident memory after: " << name;
    }
  }
}

}  // namespace
