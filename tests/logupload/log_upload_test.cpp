#include "logupload/log_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "platform/file_system.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "support/test_seams.h"

using testing_support::RecordedRequest;
using testing_support::TestServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSetDir = "/script/logsetdir.php";
constexpr const char* kUpload = "/script/logupload.php";

// Every later folder listing in the order of the names, so that a test
// can write down the walk it expects.
void ListInNameOrder() {
  file_system_testing::SetListingOrder([](std::vector<platform::FolderEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  });
}

class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PointRequestsAt(server_);
    server_.On(kSetDir, TestServer::Reply("ok"));
    server_.On(kUpload, TestServer::Reply("ok"));
    g_logTransfer = &transfer_;
    g_logUploadFailed = 0;
    file_system_testing::ClearRemovalFailures();
  }

  void TearDown() override {
    g_logTransfer = nullptr;
    file_system_testing::ClearRemovalFailures();
    file_system_testing::SetListingOrder({});
  }

  fs::path Logs() const { return card_.Root() / "logs"; }

  void Walk() {
    const fs::path before = fs::current_path();
    UploadLogFolder(Logs().u16string(), u"*.*");
    EXPECT_EQ(fs::current_path(), before);
  }

  // The walk's requests as "dir=..." and "up:<name>"; every upload is also
  // checked to carry the file's bytes under its name.
  std::vector<std::string> Sent(const std::map<std::string, std::string>& contents = {}) const {
    std::vector<std::string> sent;
    for (const RecordedRequest& request : server_.Requests()) {
      if (request.path == kSetDir) {
        sent.push_back(request.body);
      } else if (request.path == kUpload) {
        EXPECT_TRUE(request.body.empty());
        if (request.parts.size() != 2u) {
          ADD_FAILURE() << "upload with " << request.parts.size() << " parts";
          continue;
        }
        EXPECT_EQ(request.parts[0].name, "file");
        EXPECT_EQ(request.parts[1].name, "name");
        EXPECT_EQ(request.parts[1].content, request.parts[0].filename);
        const auto known = contents.find(request.parts[0].filename);
        if (known != contents.end()) {
          EXPECT_EQ(request.parts[0].content, known->second);
        }
        sent.push_back("up:" + request.parts[0].filename);
      } else {
        sent.push_back("other:" + request.path);
      }
    }
    return sent;
  }

  testing_support::TempCard card_;
  TestServer server_;
  CHttpTransfer transfer_;
};

TEST_F(LogUploadTest, TwoFilesAreSentInTheUpdateConversationAndRemoved) {
  server_.On("/login", [](const RecordedRequest&, httplib::Response& response) {
    response.set_header("Set-Cookie", "session=s1; Path=/");
    response.set_content("L", "text/plain");
  });
  transfer_.SetUrlUtf8((server_.Base() + "/login").c_str());
  ASSERT_EQ(transfer_.Perform(), CURLE_OK);
  server_.ClearRequests();

  card_.Write("logs/a.log", "first log\n");
  card_.Write("logs/.hidden", std::string("\0\x01\xff binary", 10));
  ListInNameOrder();
  Walk();

  // No announcement of the log folder itself.
  EXPECT_EQ(Sent({{"a.log", "first log\n"}, {".hidden", std::string("\0\x01\xff binary", 10)}}),
            (std::vector<std::string>{"up:.hidden", "up:a.log"}));
  for (const RecordedRequest& request : server_.Requests()) EXPECT_EQ(request.cookie, "session=s1");
  EXPECT_FALSE(fs::exists(Logs()));
  EXPECT_EQ(g_logUploadFailed, 0);
}

TEST_F(LogUploadTest, EmptyOrMissingLogFolder) {
  fs::create_directory(Logs());
  Walk();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(Logs()));
  EXPECT_EQ(g_logUploadFailed, 0);

  Walk();  // no log folder on the card at all
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(g_logUploadFailed, 0);
}

TEST_F(LogUploadTest, AFoldersFilesGoBeforeItsSubfoldersWhateverTheListingOrder) {
  card_.Write("logs/early.log", "e");
  card_.Write("logs/A/a1.log", "a1");
  card_.Write("logs/A/B c/b1.log", "b1");
  card_.Write("logs/A/B c/b2.log", "b2");
  card_.Write("logs/A/a2.log", "a2");
  card_.Write("logs/late.log", "l");
  // Every folder listed first: each file then comes after a subfolder.
  file_system_testing::SetListingOrder([](std::vector<platform::FolderEntry>& entries) {
    std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.isDirectory; });
  });
  Walk();
  file_system_testing::SetListingOrder({});

  const std::vector<std::string> sent = Sent({{"a1.log", "a1"}, {"b1.log", "b1"}, {"b2.log", "b2"}});
  ASSERT_EQ(sent.size(), 8u);
  const auto at = [&sent](const std::string& item) { return std::find(sent.begin(), sent.end(), item) - sent.begin(); };
  // The top folder's files before any announcement; each folder's files
  // between its own announcement and the next one.
  EXPECT_LT(std::max(at("up:early.log"), at("up:late.log")), at("dir=A"));
  EXPECT_LT(std::max(at("up:a1.log"), at("up:a2.log")), at("dir=A%2FB%20c"));
  EXPECT_LT(at("dir=A"), std::min(at("up:a1.log"), at("up:a2.log")));
  EXPECT_LT(at("dir=A%2FB%20c"), std::min(at("up:b1.log"), at("up:b2.log")));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "dir=A"), 1);
  EXPECT_FALSE(fs::exists(Logs()));
  EXPECT_EQ(g_logUploadFailed, 0);
}

// The server would file what follows a folder it did not take in the
// folder announced before: that folder's logs stay for the next run, and
// from then on nothing is deleted.
TEST_F(LogUploadTest, AFolderTheServerDidNotTakeKeepsItsLogs) {
  for (const int status : {500, 404}) {
    SCOPED_TRACE(status);
    server_.ClearRequests();
    g_logUploadFailed = 0;
    server_.On(kSetDir, [status](const RecordedRequest& request, httplib::Response& response) {
      response.status = request.body == "dir=A" ? status : 200;
      response.set_content("answer", "text/plain");
    });
    card_.Write("logs/top.log", "t");
    card_.Write("logs/A/a.log", "a");
    card_.Write("logs/A/Inner/i.log", "i");
    Walk();

    const std::vector<std::string> sent = Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "up:a.log"), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "up:i.log"), 1);  // its own folder was taken
    EXPECT_FALSE(fs::exists(Logs() / "top.log"));                    // sent before the failure
    EXPECT_EQ(card_.Read("logs/A/a.log"), "a");
    EXPECT_EQ(card_.Read("logs/A/Inner/i.log"), "i");
    EXPECT_EQ(g_logUploadFailed, 1);
    fs::remove_all(Logs());
  }
}

// From the first upload the server did not take, every file is still sent
// but stays on the card, and no folder is removed.
TEST_F(LogUploadTest, UploadNotTakenKeepsThatFileAndEveryLaterOne) {
  for (const int status : {500, 404}) {
    SCOPED_TRACE(status);
    server_.ClearRequests();
    g_logUploadFailed = 0;
    int uploads = 0;
    server_.On(kUpload, [&uploads, status](const RecordedRequest&, httplib::Response& response) {
      response.status = ++uploads == 2 ? status : 200;
      response.set_content("<html>error</html>", "text/html");
    });
    card_.Write("logs/one.log", "1");
    card_.Write("logs/two.log", "2");
    card_.Write("logs/three.log", "3");
    ListInNameOrder();
    Walk();

    EXPECT_EQ(Sent({{"one.log", "1"}, {"three.log", "3"}, {"two.log", "2"}}),
              (std::vector<std::string>{"up:one.log", "up:three.log", "up:two.log"}));
    EXPECT_FALSE(fs::exists(Logs() / "one.log"));
    EXPECT_EQ(card_.Read("logs/three.log"), "3");  // the upload not taken
    EXPECT_EQ(card_.Read("logs/two.log"), "2");
    EXPECT_EQ(g_logUploadFailed, 1);
    fs::remove_all(Logs());
  }
}

TEST_F(LogUploadTest, NoConnectionOrNoTransferKeepsEverything) {
  card_.Write("logs/a.log", "a");
  card_.Write("logs/A/b.log", "b");

  server_requests_testing::SetServerBase(testing_support::UnusedLocalBase());
  Walk();
  EXPECT_EQ(g_logUploadFailed, 1);
  EXPECT_TRUE(fs::exists(Logs() / "a.log"));
  EXPECT_TRUE(fs::exists(Logs() / "A" / "b.log"));

  testing_support::PointRequestsAt(server_);
  g_logTransfer = nullptr;
  g_logUploadFailed = 0;
  Walk();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(g_logUploadFailed, 1);
  EXPECT_TRUE(fs::exists(Logs() / "a.log"));
  EXPECT_TRUE(fs::exists(Logs() / "A" / "b.log"));
}

// A file or folder that cannot be removed (write-protected on the card)
// stops every later deletion and removal; the files are still sent. Listed
// in name order, the walk takes the top folder's files, then folder A.
TEST_F(LogUploadTest, FailedDeletionOrRemovalStopsLaterDeletions) {
  struct Case {
    const char* failing;  // name whose deletion or removal fails
    std::vector<std::string> left;  // what stays below logs/
  };
  const std::vector<std::string> kWalk = {"up:f0.log", "up:f1.log", "up:f2.log", "up:f3.log",
                                          "up:protected.log", "dir=A", "up:inner.log"};
  const Case cases[] = {
      // A comes after the failed deletion: its file is sent and stays.
      {"protected.log", {"A", "A/inner.log", "protected.log"}},
      // A's file went before A's own removal failed.
      {"A", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    server_.ClearRequests();
    g_logUploadFailed = 0;
    file_system_testing::ClearRemovalFailures();
    card_.Write("logs/protected.log", "p");
    card_.Write("logs/A/inner.log", "i");
    for (int i = 0; i < 4; ++i) card_.Write("logs/f" + std::to_string(i) + ".log", "f");
    file_system_testing::FailRemovalOf(fs::path(c.failing).u16string());
    ListInNameOrder();
    Walk();

    EXPECT_EQ(Sent({{"protected.log", "p"}, {"inner.log", "i"}}), kWalk);
    EXPECT_EQ(g_logUploadFailed, 1);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(Logs())) {
      left.push_back(entry.path().lexically_relative(Logs()).generic_string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    fs::remove_all(Logs());
  }
}

// Not in the Windows suite, which runs under wine: links cannot be made
// there (mingw's std::filesystem has no link creation, and wine 8's
// CreateSymbolicLinkW makes nothing). The Windows listing marks reparse
// points as links; only a real Windows machine can show it.
#ifndef _WIN32
TEST_F(LogUploadTest, SymbolicLinksAreNeitherFollowedSentNorDeleted) {
  card_.Write("outside/secret.txt", "keep me");
  card_.Write("outside.txt", "keep me too");
  card_.Write("logs/a.log", "a");
  std::error_code linkError;
  fs::create_directory_symlink(card_.Root() / "outside", Logs() / "linked", linkError);
  if (!linkError) fs::create_symlink(card_.Root() / "outside.txt", Logs() / "linked.txt", linkError);
  if (linkError) JOV_SKIP_OR_FAIL_IN_CI("links cannot be made here: " + linkError.message());
  ListInNameOrder();  // a.log before the links: it is sent and deleted
  Walk();

  EXPECT_EQ(Sent({{"a.log", "a"}}), std::vector<std::string>{"up:a.log"});
  EXPECT_FALSE(fs::exists(Logs() / "a.log"));
  EXPECT_EQ(card_.Read("outside/secret.txt"), "keep me");
  EXPECT_EQ(card_.Read("outside.txt"), "keep me too");
  EXPECT_TRUE(fs::is_symlink(Logs() / "linked"));
  EXPECT_TRUE(fs::is_symlink(Logs() / "linked.txt"));
  EXPECT_EQ(g_logUploadFailed, 1);
}
#endif  // _WIN32

TEST(LogFolderTest, LogsNextToTheExecutableOrFixedFallback) {
#ifdef _WIN32
  // The folder is in the root of the executable's drive: the card's root.
  EXPECT_EQ(LogFolderFor(u"E:\\jov-r.exe"), u"E:\\logs");
  EXPECT_EQ(LogFolderFor(u"E:\\tools\\jov-r.exe"), u"E:\\logs");
  EXPECT_EQ(LogFolderFor(u""), u"D:\\logs_2");
  EXPECT_EQ(LogFolderFor(nullptr), u"D:\\logs_2");
#else
  EXPECT_EQ(LogFolderFor(u"/media/card/jov-r"), u"/media/card/logs");
  EXPECT_EQ(LogFolderFor(u"/jov-r"), u"/logs");
  EXPECT_EQ(LogFolderFor(u"jov-r"), u"logs");
  EXPECT_EQ(LogFolderFor(u""), u"logs_2");
  EXPECT_EQ(LogFolderFor(nullptr), u"logs_2");
#endif
}

}  // namespace
