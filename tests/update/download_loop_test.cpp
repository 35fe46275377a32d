// A full update against the test server on a temporary card.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "platform/file_system.h"
#include "platform/file_write.h"
#include "support/list_bytes.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "text/utf.h"
#include "update/concurrent_downloads.h"
#include "update/file_digest.h"
#include "update/update_check.h"

using testing_support::ListFile;
using testing_support::RecordingWindow;
using testing_support::TestServer;

namespace {

const std::u16string kComplete = u"Update complete";
const std::u16string kFailed = u"Update failed";
const std::u16string kMismatch = u"The downloaded file does not match the update list: e2";

// The server side of one update: the list, then "BF" + each file, unless a
// test answers an index differently.
struct UpdateFixture {
  testing_support::TempCard card;
  // Before the server, which answers from them: a request the tool gave
  // up may still be answered while the fixture ends.
  std::vector<ListFile> files;
  std::map<int, TestServer::Handler> specialReplies;
  TestServer server;
  RecordingWindow window;
  UpdateJob job;

  UpdateFixture() {
    testing_support::PointRequestsAt(server);
    setenv("XDG_DATA_HOME", (card.Root() / ".userdata").c_str(), 1);
    job.window = &window;
    job.serial = u"123456789";
    job.password = u"pw&1";
    job.notify = 1;
    const std::u16string exe = Utf8ToUtf16((card.Root() / "jov-r").string());
    std::copy(exe.begin(), exe.end(), job.exePath);
    server.On("/script/update.php", [this](const testing_support::RecordedRequest&, httplib::Response& response) {
      response.set_header("Set-Cookie", "session=s1; Path=/");
      response.set_content(testing_support::ListReply(files), "application/octet-stream");
    });
    server.On("/script/get.php", [this](const testing_support::RecordedRequest& request, httplib::Response& response) {
      const int index = std::stoi(request.body.substr(2));
      if (specialReplies.count(index)) return specialReplies[index](request, response);
      if (index >= 0) response.set_content("BF" + files.at(index).content, "application/octet-stream");
    });
  }

  std::vector<std::string> GetBodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server.RequestsTo("/script/get.php")) bodies.push_back(request.body);
    return bodies;
  }

  // The file requests in list order (several are under way at once, so
  // they reach the server in any order), then the end request, which
  // always comes last.
  std::vector<std::string> SortedGetBodies() const {
    std::vector<std::string> bodies = GetBodies();
    if (bodies.empty() || bodies.back() != "f=-1") return bodies;
    std::sort(bodies.begin(), bodies.end() - 1, [](const std::string& a, const std::string& b) {
      return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
    });
    return bodies;
  }

  std::vector<std::u16string> BoxTexts() const {
    std::vector<std::u16string> texts;
    for (const auto& box : window.Boxes()) texts.push_back(box.text);
    return texts;
  }
};

// Each record's digest, taken from the bytes as they arrived and were
// written, is the one the card's file gives when read back.
void ExpectManifestDigestsAreReadBackOnes(const UpdateFixture& f) {
  const std::string manifest = f.card.Read("ver.dat");
  for (std::size_t k = 0; k < f.files.size(); ++k) {
    std::string path = f.files[k].path;
    std::replace(path.begin(), path.end(), '\\', '/');
    unsigned char readBack[16];
    std::free(ComputeFileDigest(path.c_str(), readBack));
    EXPECT_EQ(manifest.substr(284 * k + 268, 16), std::string(reinterpret_cast<char*>(readBack), 16)) << path;
  }
}

TEST(DownloadLoopTest, MixedListDownloadsWhatIsMissingOrChanged) {
  UpdateFixture f;
  f.files = {{"current.bin", "unchanged bytes"},
             {"sub1\\sub2\\file.bin", std::string(1000, 'x')},
             {"changed.txt", "new text"}};
  f.card.Write("current.bin", "unchanged bytes");
  f.card.Write("changed.txt", "old text");
  f.card.Write("logs/device.log", "log line\n");
  f.server.On("/script/logupload.php", TestServer::Reply("OK"));

  EXPECT_EQ(RunUpdateJob(&f.job), 0);

  // The check, the device's logs, then the downloads, all in one conversation.
  std::vector<std::string> order;
  for (const auto& request : f.server.Requests()) order.push_back(request.path + " " + request.body);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
            (std::vector<std::string>{"/script/update.php serial=123456789&pwd=pw%261&notify=1&clientversion=303",
                                      "/script/logupload.php "}));
  EXPECT_EQ(f.SortedGetBodies(), (std::vector<std::string>{"f=1", "f=2", "f=-1"}));
  EXPECT_EQ(f.server.RequestsTo("/script/logupload.php").at(0).cookie, "session=s1");
  EXPECT_FALSE(f.card.Exists("logs"));
  for (const auto& request : f.server.RequestsTo("/script/get.php")) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.cookie, "session=s1");
  }
  EXPECT_EQ(f.card.Read("sub1/sub2/file.bin"), std::string(1000, 'x'));
  EXPECT_EQ(f.card.Read("changed.txt"), "new text");
  EXPECT_EQ(f.card.Read("current.bin"), "unchanged bytes");
  EXPECT_EQ(f.card.Read("ver.dat"), testing_support::Manifest(f.files));
  ExpectManifestDigestsAreReadBackOnes(f);

  const std::string credentials = f.card.Read("pass.ini");
  EXPECT_EQ(credentials.rfind("serial=123456789\r\npass_protected=", 0), 0u);
  EXPECT_EQ(credentials.find("pw&1"), std::string::npos);

  EXPECT_EQ(f.window.LastStatus(), u"Connecting to server.. \r\n"
                                   u"Downloading file: sub1\\sub2\\file.bin - 1000 bytes OK\r\n"
                                   u"Downloading file: changed.txt - 8 bytes OK\r\n");
  EXPECT_EQ(g_progressTotal, 3);
  EXPECT_EQ(g_progressDone, 3);
  EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kComplete});
  EXPECT_EQ(f.window.Boxes()[0].flags, MB_ICONINFORMATION);
  // No temporary file is left beside the written ones.
  EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()), std::vector<std::string>{});
}

TEST(DownloadLoopTest, EverythingCurrentSavesNothing) {
  for (int batch : {0, 1}) {
    UpdateFixture f;
    f.job.batch = batch;
    f.files = {{"a.bin", "aaa"}, {"b\\c.bin", "ccc", "r2", 1}};
    f.card.Write("a.bin", "aaa");
    f.card.Write("b/c.bin", "ccc");
    const std::string manifest = testing_support::Manifest({f.files[1]});
    f.card.Write("ver.dat", manifest);

    EXPECT_EQ(RunUpdateJob(&f.job), 0);
    EXPECT_EQ(f.GetBodies(), std::vector<std::string>{"f=-1"});
    EXPECT_EQ(f.card.Read("ver.dat"), manifest);
    EXPECT_FALSE(f.card.Exists("pass.ini"));
    if (batch) {
      EXPECT_TRUE(f.BoxTexts().empty());
    } else {
      EXPECT_EQ(f.BoxTexts(),
                std::vector<std::u16string>{u"Your software is up to date. No update is required at this time"});
    }
    EXPECT_EQ(g_progressDone, 2);
  }
}

TEST(DownloadLoopTest, FailedStepStopsTheLoopAndKeepsTheCard) {
  struct Case {
    std::string name;
    TestServer::Handler reply;
    std::u16string message;
  };
  const Case cases[] = {
      {"one byte", TestServer::Reply("B"), u"Download cannot be completed (2)"},
      {"bare prefix", TestServer::Reply("BF"), u"Download cannot be completed (2)"},
      {"error page", TestServer::Reply("<html>404 Not Found</html>", 404, "text/html"),
       u"Download cannot be completed (3)"},
      // Not the listed file: never written over the card's.
      {"listed size, other bytes", TestServer::Reply("BFNEW TWO"), kMismatch},
      {"short", TestServer::Reply("BFnew tw"), kMismatch},
      {"long", TestServer::Reply("BFnew two and more"), kMismatch},
      {"long by far", TestServer::Reply("BF" + std::string(8 << 20, 'x')), kMismatch},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.files = {{"e0", "0"}, {"e1", "1"}, {"e2", "new two"}, {"e3", "3"}, {"e4", "4"}};
    f.card.Write("e2", "old two");
    f.card.Write("ver.dat", "old manifest");
    f.card.Write("pass.ini", "serial=1\r\npass=old\r\n");
    f.specialReplies[2] = c.reply;

    EXPECT_EQ(RunUpdateJob(&f.job), 0);
    // Entries after the failed one may have been asked for while it was
    // under way; none of them is written.
    const std::vector<std::string> bodies = f.SortedGetBodies();
    ASSERT_GE(bodies.size(), 4u) << c.name;
    EXPECT_EQ(std::vector<std::string>(bodies.begin(), bodies.begin() + 3),
              (std::vector<std::string>{"f=0", "f=1", "f=2"})) << c.name;
    EXPECT_EQ(bodies.back(), "f=-1") << c.name;
    EXPECT_EQ(f.BoxTexts(), (std::vector<std::u16string>{c.message, kFailed})) << c.name;
    EXPECT_EQ(f.window.Boxes().back().flags, MB_ICONWARNING);
    EXPECT_EQ(f.card.Read("e2"), "old two") << c.name;
    EXPECT_EQ(f.card.Read("e0"), "0");
    EXPECT_FALSE(f.card.Exists("e3"));
    EXPECT_EQ(f.card.Read("ver.dat"), "old manifest");
    EXPECT_EQ(f.card.Read("pass.ini"), "serial=1\r\npass=old\r\n");
    EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()), std::vector<std::string>{}) << c.name;
  }
}

// Several downloads are under way at once; the first entry's reply comes
// last, yet the card, the status log and the messages are those of one
// download after another.
TEST(DownloadLoopTest, DownloadsOverlapAndAreTakenInListOrder) {
  UpdateFixture f;
  std::u16string expectedLog = u"Connecting to server.. \r\n";
  for (int i = 0; i < 12; ++i) {
    f.files.push_back({"d\\f" + std::to_string(i), std::string(1000 + i, static_cast<char>('a' + i))});
    expectedLog += u"Downloading file: d\\f" + Utf8ToUtf16(std::to_string(i)) + u" - " +
                   Utf8ToUtf16(std::to_string(1000 + i)) + u" bytes OK\r\n";
  }
  std::atomic<int> underWay{0};
  std::atomic<int> mostUnderWay{0};
  f.server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    const int index = std::stoi(request.body.substr(2));
    if (index < 0) return;
    const int now = ++underWay;
    for (int most = mostUnderWay; now > most && !mostUnderWay.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(index == 0 ? 400 : 50));
    --underWay;
    response.set_content("BF" + f.files.at(index).content, "application/octet-stream");
  });

  EXPECT_EQ(RunUpdateJob(&f.job), 0);
  EXPECT_GT(mostUnderWay, 1);
  EXPECT_LE(mostUnderWay, kDownloadsInFlight);
  EXPECT_EQ(f.window.LastStatus(), expectedLog);
  EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kComplete});
  EXPECT_EQ(f.card.Read("ver.dat"), testing_support::Manifest(f.files));
  ExpectManifestDigestsAreReadBackOnes(f);
  EXPECT_EQ(g_progressDone, 12);
}

// The first failure stops new requests: of a long list, only the entries
// asked for while the failed one was under way are asked for at all.
TEST(DownloadLoopTest, AFailureStopsTheRequestsThatFollow) {
  UpdateFixture f;
  for (int i = 0; i < 200; ++i) f.files.push_back({"f" + std::to_string(i), "content " + std::to_string(i)});
  f.specialReplies[2] = TestServer::Reply("<html>404 Not Found</html>", 404, "text/html");

  EXPECT_EQ(RunUpdateJob(&f.job), 0);
  const std::vector<std::string> bodies = f.SortedGetBodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies.back(), "f=-1");
  EXPECT_LT(std::stoi(bodies[bodies.size() - 2].substr(2)), 3 + kDownloadsAhead);
  EXPECT_EQ(f.BoxTexts(), (std::vector<std::u16string>{u"Download cannot be completed (3)", kFailed}));
  EXPECT_TRUE(f.card.Exists("f1"));
  for (int i = 2; i < 200; ++i) EXPECT_FALSE(f.card.Exists("f" + std::to_string(i))) << i;
  EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()), std::vector<std::string>{});
}

TEST(DownloadLoopTest, FoldersAndFilesThatCannotBeMade) {
  struct Case {
    std::string blockedPath;  // what stands in the way on the card
    std::string entryPath;
    std::u16string message;
  };
  const Case cases[] = {
      // "blocker" is a file, so the folder "blocker/sub" cannot be made.
      {"blocker", "blocker\\sub\\file.bin", u"Cannot create file (1005)"},
      // A folder where the file should go.
      {"target/inside", "target", u"Cannot create file (5)"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.files = {{"e0", "0"}, {"e1", "1"}, {"e2", "2"}, {"e3", "3"}, {c.entryPath, "content"}};
    f.card.Write(c.blockedPath, "in the way");
    EXPECT_EQ(RunUpdateJob(&f.job), 0);
    EXPECT_EQ(f.BoxTexts(), (std::vector<std::u16string>{c.message, kFailed}));
    EXPECT_EQ(f.card.Read(c.blockedPath), "in the way");
    EXPECT_EQ(f.GetBodies().back(), "f=-1");
  }
}

TEST(DownloadLoopTest, WriteThatFailsPartWayKeepsTheOldFile) {
  UpdateFixture f;
  f.files = {{"big.bin", std::string(64 * 1024, 'n')}};
  f.card.Write("big.bin", "the old file");

  // A file size limit makes the write fail part way, as a full card would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  limited.rlim_cur = 16 * 1024;
  setrlimit(RLIMIT_FSIZE, &limited);
  RunUpdateJob(&f.job);
  setrlimit(RLIMIT_FSIZE, &previous);

  EXPECT_EQ(f.BoxTexts(), (std::vector<std::u16string>{u"Cannot create file (1)", kFailed}));
  EXPECT_EQ(f.card.Read("big.bin"), "the old file");
  EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()), std::vector<std::string>{});
}

// Large files arrive in many pieces; the digest of each piece as it came
// is the file's.
TEST(DownloadLoopTest, DigestsOfLargeDownloadsAreTheFilesOwn) {
  UpdateFixture f;
  std::string large(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  f.files = {{"large.bin", large}, {"dir\\one.bin", "x"}, {"BF.bin", "BF"}};
  RunUpdateJob(&f.job);
  EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kComplete});
  EXPECT_EQ(f.card.Read("ver.dat"), testing_support::Manifest(f.files));
  ExpectManifestDigestsAreReadBackOnes(f);
}

// A link that drops in the middle of a file: the file is fetched again and
// the update completes; one that drops on every try ends as it always did.
TEST(DownloadLoopTest, ADroppedLinkIsTriedAgain) {
  const std::string large(3 << 20, 'L');
  for (const int cuts : {1, 99}) {
    UpdateFixture f;
    f.files = {{"small.bin", "s"}, {"large.bin", large}};
    f.card.Write("large.bin", "the old file");
    int tries = 0;
    f.specialReplies[1] = [&](const testing_support::RecordedRequest&, httplib::Response& response) {
      if (++tries > cuts) return response.set_content("BF" + large, "application/octet-stream");
      // Half the file, then the connection goes.
      response.set_content_provider(large.size() + 2, "application/octet-stream",
                                    [&large](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return offset == 0 && sink.write(("BF" + large).data(), large.size() / 2);
                                    });
    };
    RunUpdateJob(&f.job);
    const std::u16string retried = u"Downloading file: large.bin - the connection was lost; trying again\r\n";
    if (cuts == 1) {
      EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kComplete});
      EXPECT_EQ(f.card.Read("large.bin"), large);
      EXPECT_EQ(f.SortedGetBodies(), (std::vector<std::string>{"f=0", "f=1", "f=1", "f=-1"}));
      EXPECT_NE(f.window.LastStatus().find(retried + u"Downloading file: large.bin - 3145728 bytes OK\r\n"),
                std::u16string::npos);
    } else {
      EXPECT_EQ(f.BoxTexts(), (std::vector<std::u16string>{u"Download cannot be completed (1)", kFailed}));
      EXPECT_EQ(tries, 4);
      EXPECT_EQ(f.card.Read("large.bin"), "the old file");
    }
    EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()), std::vector<std::string>{});
  }
}

// What a killed run left beside its files goes in the folders this run
// writes to and in the root; nothing else of the card is touched.
TEST(DownloadLoopTest, StaleTemporariesOfWrittenFoldersAndTheRootAreRemoved) {
  UpdateFixture f;
  f.files = {{"current.bin", "same"}, {"sys\\new.bin", "new bytes"}};
  f.card.Write("current.bin", "same");
  const char* stale[] = {".jovr-tmp-0000002a00000001", "sys/.jovr-tmp-0000002a00000002", "sys/.new.bin.jov-42-3.tmp",
                         "ver.dat.tmp", "pass.ini.tmp"};
  for (const char* name : stale) f.card.Write(name, "left by a killed run");
  f.card.Write("other/.jovr-tmp-0000002a00000004", "a folder this run does not write to");
  f.card.Write("sys/notes.tmp", "the device's own");

  RunUpdateJob(&f.job);

  EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kComplete});
  EXPECT_EQ(f.card.Read("sys/new.bin"), "new bytes");
  EXPECT_EQ(f.card.Read("sys/notes.tmp"), "the device's own");
  EXPECT_EQ(testing_support::ToolTemporariesBelow(f.card.Root()),
            std::vector<std::string>{"other/.jovr-tmp-0000002a00000004"});
}

// The card refuses cached bytes when they are flushed: nothing is reported
// as complete, the manifest and the login stay as they were.
TEST(DownloadLoopTest, AFailedFlushFailsTheUpdate) {
  UpdateFixture f;
  f.files = {{"a.bin", "new a"}};
  f.card.Write("a.bin", "old a");
  f.card.Write("ver.dat", "old manifest");
  file_write_testing::FailFlushes(true);
  RunUpdateJob(&f.job);
  file_write_testing::FailFlushes(false);

  EXPECT_EQ(f.BoxTexts().back(), kFailed);
  EXPECT_EQ(f.card.Read("ver.dat"), "old manifest");
  EXPECT_FALSE(f.card.Exists("pass.ini"));
  EXPECT_EQ(f.GetBodies().back(), "f=-1");
}

// The log walk cannot go back to the card's root: no file is written
// relative to the log folder, and the update says it failed.
TEST(DownloadLoopTest, LostCardRootAfterTheLogWalkStopsTheUpdate) {
  UpdateFixture f;
  f.files = {{"a.bin", "new a"}};
  f.card.Write("logs/device.log", "log line\n");
  f.server.On("/script/logupload.php", TestServer::Reply("OK"));
  file_system_testing::FailChangesInto(Utf8ToUtf16(std::filesystem::current_path().string()));
  RunUpdateJob(&f.job);
  file_system_testing::FailChangesInto(u"");
  std::filesystem::current_path(f.card.Root());

  EXPECT_EQ(f.BoxTexts(), std::vector<std::u16string>{kFailed});
  EXPECT_EQ(f.GetBodies(), std::vector<std::string>{"f=-1"});
  EXPECT_FALSE(f.card.Exists("a.bin"));
  EXPECT_FALSE(f.card.Exists("logs/a.bin"));
  EXPECT_FALSE(f.card.Exists("logs/ver.dat"));
  EXPECT_FALSE(f.card.Exists("ver.dat"));
}

// The end request tells how the update ended in header fields: its body
// stays "f=-1", no other request carries them, and a failure names the
// message the user was shown and the entry it stopped at.
TEST(DownloadLoopTest, EndRequestTellsTheOutcome) {
  const auto headerOf = [](const testing_support::RecordedRequest& request, const std::string& name) {
    EXPECT_LE(request.headers.count(name), 1u) << name;
    const auto at = request.headers.find(name);
    return at == request.headers.end() ? std::string("(none)") : at->second;
  };
  struct Case {
    std::string name;
    std::vector<ListFile> files;
    std::function<void(UpdateFixture&)> arrange;
    std::u16string firstBox;
    std::string outcome;
    std::string failure;
  };
  const auto nothing = [](UpdateFixture&) {};
  const Case cases[] = {
      {"downloads", {{"e0", "0"}, {"e1", "1"}}, nothing, kComplete, "ok", "(none)"},
      {"all current", {{"e0", "0"}}, [](UpdateFixture& f) { f.card.Write("e0", "0"); },
       u"Your software is up to date. No update is required at this time", "ok", "(none)"},
      {"entry 1 does not match",
       {{"e0", "0"}, {"e1", "new one"}, {"e2", "2"}},
       [](UpdateFixture& f) { f.specialReplies[1] = TestServer::Reply("BFNEW ONE"); },
       u"The downloaded file does not match the update list: e1", "failed", "text=70; entry=1"},
      {"entry 0 cannot be made",
       {{"blocker\\sub\\e0", "0"}, {"e1", "1"}},
       [](UpdateFixture& f) { f.card.Write("blocker", "in the way"); },
       u"Cannot create file (1001)", "failed", "text=58; entry=0"},
      {"error page for entry 2",
       {{"e0", "0"}, {"e1", "1"}, {"e2", "2"}},
       [](UpdateFixture& f) { f.specialReplies[2] = TestServer::Reply("<html>gone</html>", 404, "text/html"); },
       u"Download cannot be completed (3)", "failed", "text=57; entry=2"},
      // No message of its own before "Update failed", and at no entry.
      {"card root lost in the log walk",
       {{"e0", "0"}},
       [](UpdateFixture& f) {
         f.card.Write("logs/device.log", "log line\n");
         f.server.On("/script/logupload.php", TestServer::Reply("OK"));
         file_system_testing::FailChangesInto(Utf8ToUtf16(std::filesystem::current_path().string()));
       },
       kFailed, "failed", "text=60; entry=-1"},
      {"flush refused", {{"e0", "0"}}, [](UpdateFixture&) { file_write_testing::FailFlushes(true); }, kFailed,
       "failed", "text=60; entry=-1"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.files = c.files;
    c.arrange(f);
    RunUpdateJob(&f.job);
    file_system_testing::FailChangesInto(u"");
    file_write_testing::FailFlushes(false);
    std::filesystem::current_path(f.card.Root());

    ASSERT_FALSE(f.BoxTexts().empty()) << c.name;
    EXPECT_EQ(f.BoxTexts().front(), c.firstBox) << c.name;
    const auto requests = f.server.Requests();
    ASSERT_EQ(requests.back().path, "/script/get.php") << c.name;
    EXPECT_EQ(requests.back().body, "f=-1") << c.name;
    EXPECT_EQ(headerOf(requests.back(), "X-Update-Outcome"), c.outcome) << c.name;
    EXPECT_EQ(headerOf(requests.back(), "X-Update-Failure"), c.failure) << c.name;
    for (std::size_t k = 0; k + 1 < requests.size(); ++k) {
      EXPECT_EQ(requests[k].headers.count("X-Update-Outcome") + requests[k].headers.count("X-Update-Failure"), 0u)
          << c.name << ": " << requests[k].path << " " << requests[k].body;
    }
  }
}

}  // namespace
