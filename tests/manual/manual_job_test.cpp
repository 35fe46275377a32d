// The manual job against a real HTTP server on 127.0.0.1, saving into a
// temporary card; the desktop's viewer is replaced by a recording hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "manual/manual_job.h"
#include "manual/manual_name.h"
#include "net/server_requests.h"
#include "platform/shell.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "text/utf.h"

using testing_support::RecordingWindow;
using testing_support::TestServer;

namespace {

class ManualJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PointRequestsAt(server);
    shell_testing::SetOpenDocumentHook([this](std::u16string_view path) {
      std::lock_guard lock(openedMutex);
      opened.emplace_back(path);
    });
  }
  void TearDown() override { shell_testing::SetOpenDocumentHook({}); }

  UpdateJob MakeJob(std::u16string serial = u"123456789", std::u16string password = u"secret") {
    UpdateJob job;
    job.window = &window;
    job.serial = std::move(serial);
    job.password = std::move(password);
    return job;
  }

  // manual.php hands out `urlPath` on the test server, which serves `body` there.
  void PublishManual(const std::string& urlPath, std::string body, int status = 200) {
    server.On("/script/manual.php", TestServer::Reply("PDF AT: " + server.Base() + urlPath, 200, "text/plain"));
    server.On(urlPath, TestServer::Reply(std::move(body), status, "application/pdf"));
  }

  std::vector<std::u16string> Opened() {
    std::lock_guard lock(openedMutex);
    return opened;
  }

  std::u16string SavePath(const std::string& name) const { return Utf8ToUtf16((card.Root() / name).string()); }

  void ExpectProgressEmptiedLast() const {
    const auto messages = window.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().message, WM_JOB_PROGRESS);
    EXPECT_EQ(messages.back().done, 0);
    EXPECT_EQ(messages.back().total, 0);
    EXPECT_EQ(messages.back().statusText, u"Downloading user manual...");
  }

  testing_support::TempCard card;
  TestServer server;
  RecordingWindow window;
  std::mutex openedMutex;
  std::vector<std::u16string> opened;
};

TEST_F(ManualJobTest, DownloadsSavesAndOpensTheManual) {
  // Large enough for the transfer to report progress in KiB on the way.
  const std::string pdf = "%PDF-1.4\n" + std::string(300 * 1024, 'x');
  PublishManual("/files/manual/m.pdf", pdf);
  window.saveDialogAnswer = SavePath("saved.pdf");
  UpdateJob job = MakeJob(u"123456789", u"a&b=c%");

  EXPECT_EQ(RunManualJob(&job), 0);

  const auto queries = server.RequestsTo("/script/manual.php");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "POST");
  EXPECT_EQ(queries[0].body, "serial=123456789&pwd=a%26b%3Dc%25");
  const auto downloads = server.RequestsTo("/files/manual/m.pdf");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].method, "GET");

  ASSERT_EQ(window.saveDialogsShown.size(), 1u);
  const auto& dialog = window.saveDialogsShown[0];
  EXPECT_EQ(dialog.initialName, u"m.pdf");
  EXPECT_EQ(dialog.filterName, u"PDF Document (*.pdf)");
  EXPECT_EQ(dialog.filterPattern, u"*.pdf");
  EXPECT_TRUE(dialog.overwritePrompt);
  EXPECT_TRUE(dialog.keepCurrentDirectory);

  EXPECT_EQ(card.Read("saved.pdf"), pdf);
  EXPECT_EQ(Opened(), std::vector<std::u16string>{SavePath("saved.pdf")});
  EXPECT_TRUE(window.Boxes().empty());

  // Connecting, then downloading with the bar following the transfer in
  // KiB, then the bar emptied.
  const auto messages = window.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].statusText, u"Connecting to server.. \r\n");
  EXPECT_EQ(messages[0].done, 0);
  EXPECT_EQ(messages[1].statusText, u"Downloading user manual...");
  bool sawFullSize = false;
  for (const auto& message : messages) sawFullSize |= message.total == 300 && message.done == 300;
  EXPECT_TRUE(sawFullSize);
  ExpectProgressEmptiedLast();
}

TEST_F(ManualJobTest, ProposedNameFollowsTheBackwardScan) {
  struct Case {
    std::string urlPath;
    std::u16string name;
  };
  const Case cases[] = {
      {"/files/manual/m.pdf", u"m.pdf"},
      // The "/" before a segment of under three characters is never looked
      // at: the name reaches back to the "/" before it.
      {"/files/ab", u"files/ab"},
      {"/files/manual/", u"manual/"},
  };
  for (const auto& c : cases) {
    window.saveDialogsShown.clear();
    PublishManual(c.urlPath, "%PDF");
    UpdateJob job = MakeJob();
    RunManualJob(&job);
    ASSERT_EQ(window.saveDialogsShown.size(), 1u) << c.urlPath;
    EXPECT_EQ(window.saveDialogsShown[0].initialName, c.name) << c.urlPath;
    EXPECT_EQ(server.RequestsTo(c.urlPath).size(), 1u) << c.urlPath;
  }
}

TEST(ManualNameTest, ScanRangeAndBufferSize) {
  struct Case {
    std::string reply;
    std::u16string name;
  };
  const std::string longName(150, 'n');
  const Case cases[] = {
      {"PDF AT: http://h/m.pdf", u"m.pdf"},
      // No "/" in the scanned range: the whole reply is the name.
      {"PDF AT: http://x", u"PDF AT: http://x"},
      {"PDF AT: http://ab", u"/ab"},
      {"PDF AT: http://h/d/\xE3\x83\x9E\xE3\x83\x8B\xE3\x83\xA5.pdf", u"マニュ.pdf"},
      // Cut to 99 units plus the terminating NUL.
      {"PDF AT: http://h/" + longName, std::u16string(99, u'n')},
      // A surrogate pair that would not fit whole is left out, not halved.
      {"PDF AT: http://h/" + std::string(98, 'n') + "\xF0\x9F\x93\x84", std::u16string(98, u'n')},
      // The dialog gets a terminated name: it ends at a NUL of the reply.
      {std::string("PDF AT: http://h/m.pdf\0tail", 27), u"m.pdf"},
  };
  for (const auto& c : cases) {
    const std::u16string name = DefaultManualName(c.reply.data(), static_cast<std::int32_t>(c.reply.size()));
    EXPECT_EQ(name, c.name) << c.reply;
    EXPECT_LT(name.size(), kManualNameCapacity);
  }
}

TEST_F(ManualJobTest, EmptyLoginAsksForItAndSendsNothing) {
  for (const auto& [serial, password] : {std::pair<std::u16string, std::u16string>{u"", u"pw"}, {u"123", u""}}) {
    RecordingWindow fresh;
    UpdateJob job = MakeJob(serial, password);
    job.window = &fresh;
    g_progressDone = 7;
    g_statusText = u"before";
    EXPECT_EQ(RunManualJob(&job), 0);
    ASSERT_EQ(fresh.Boxes().size(), 1u);
    EXPECT_EQ(fresh.Boxes()[0].text, u"Need User ID and Password");
    EXPECT_EQ(fresh.Boxes()[0].flags, MB_OK);
    EXPECT_TRUE(fresh.Messages().empty());
    EXPECT_EQ(g_progressDone, 7);
    EXPECT_EQ(g_statusText, u"before");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ManualJobTest, RepliesWithoutTheAddressPrefix) {
  struct Case {
    std::string reply;
    int status;
    std::u16string text = u"Invalid Response from server";
    unsigned flags = MB_OK;
  };
  const std::u16string unavailable = u"The update server is not available at the moment, try again later";
  const Case cases[] = {
      // The service cannot answer now, whatever the body says.
      {"PDF AT: http://127.0.0.1/m.pdf", 503, unavailable, MB_ICONWARNING},
      {"I: login refused", 502, unavailable, MB_ICONWARNING},
      {"", 200},
      {"P", 200},
      {"PDF AT: http:/", 200},  // 14 bytes: one short of the prefix
      {"PDF AT: https://127.0.0.1/m.pdf", 200},
      {"pdf at: http://127.0.0.1/m.pdf", 200},
      {"I", 200},
      {"<html>Not found</html>", 404},
  };
  for (const auto& c : cases) {
    RecordingWindow fresh;
    UpdateJob job = MakeJob();
    job.window = &fresh;
    server.On("/script/manual.php", TestServer::Reply(c.reply, c.status, "text/plain"));
    EXPECT_EQ(RunManualJob(&job), 0);
    ASSERT_EQ(fresh.Boxes().size(), 1u) << c.reply;
    EXPECT_EQ(fresh.Boxes()[0].text, c.text) << c.reply;
    EXPECT_EQ(fresh.Boxes()[0].flags, c.flags) << c.reply;
    EXPECT_TRUE(fresh.saveDialogsShown.empty());
    // The failure leaves the connecting status as it was.
    ASSERT_EQ(fresh.Messages().size(), 1u);
    EXPECT_EQ(fresh.LastStatus(), u"Connecting to server.. \r\n");
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));  // no download was tried
}

TEST_F(ManualJobTest, TransferFailures) {
  struct Case {
    const char* what;
    bool queryAnswered;
    std::u16string text;
  };
  const Case cases[] = {
      {"query", false, u"Cannot connect to server"},
      {"download", true, u"Error downloading data"},
  };
  for (const auto& c : cases) {
    RecordingWindow fresh;
    UpdateJob job = MakeJob();
    job.window = &fresh;
    if (c.queryAnswered) {
      testing_support::PointRequestsAt(server);
      server.On("/script/manual.php",
                TestServer::Reply("PDF AT: " + testing_support::UnusedLocalBase() + "/m.pdf", 200, "text/plain"));
    } else {
      server_requests_testing::SetServerBase(testing_support::UnusedLocalBase());
    }
    EXPECT_EQ(RunManualJob(&job), 0);
    ASSERT_EQ(fresh.Boxes().size(), 1u) << c.what;
    EXPECT_EQ(fresh.Boxes()[0].text, c.text) << c.what;
    EXPECT_EQ(fresh.Boxes()[0].flags, MB_OK);
    EXPECT_TRUE(fresh.saveDialogsShown.empty());
  }
  // A URL the transfer cannot hold is refused, never cut short to another address.
  testing_support::PointRequestsAt(server);
  server.ClearRequests();
  PublishManual("/files/" + std::string(600, 'a') + ".pdf", "%PDF");
  UpdateJob job = MakeJob();
  RunManualJob(&job);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].text, u"Error downloading data");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(Opened().empty());
}

TEST_F(ManualJobTest, WhateverBodyArrivesIsSavedAndOpened) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"empty body", "", 200},
      {"error page", "<html><body>500 Internal Server Error</body></html>", 500},
  };
  for (const auto& c : cases) {
    RecordingWindow fresh;
    UpdateJob job = MakeJob();
    job.window = &fresh;
    const std::string name = std::string(c.what) + ".pdf";
    fresh.saveDialogAnswer = SavePath(name);
    PublishManual("/files/m.pdf", c.body, c.status);
    RunManualJob(&job);
    EXPECT_TRUE(fresh.Boxes().empty()) << c.what;
    ASSERT_TRUE(card.Exists(name)) << c.what;
    EXPECT_EQ(card.Read(name), c.body) << c.what;
    EXPECT_EQ(Opened().back(), SavePath(name)) << c.what;
  }
}

TEST_F(ManualJobTest, CancelSavesNothingAndEmptiesTheBar) {
  PublishManual("/files/m.pdf", std::string(5000, 'p'));
  UpdateJob job = MakeJob();
  window.saveDialogAnswer.clear();  // the user cancels
  RunManualJob(&job);
  EXPECT_EQ(window.saveDialogsShown.size(), 1u);
  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(std::filesystem::is_empty(card.Root()));
  ExpectProgressEmptiedLast();
}

TEST_F(ManualJobTest, FileThatCannotBeWrittenIsReportedAndNotOpened) {
  struct Case {
    const char* what;
    std::u16string path;
  };
  // A folder that exists but whose path is too long to be taken whole:
  // cutting it would write to another file.
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(200, 'd') + "/";
  std::filesystem::create_directories(card.Root() / deep);
  const Case cases[] = {
      {"missing folder", SavePath("no such folder/m.pdf")},
      {"path too long", SavePath(deep + "m.pdf")},
#ifndef _WIN32
      // Opens, but no byte fits: the write fails when the file is closed.
      {"full device", u"/dev/full"},
#endif
  };
  PublishManual("/files/m.pdf", "%PDF-1.4 manual");
  for (const auto& c : cases) {
    RecordingWindow fresh;
    UpdateJob job = MakeJob();
    job.window = &fresh;
    fresh.saveDialogAnswer = c.path;
    RunManualJob(&job);
    ASSERT_EQ(fresh.Boxes().size(), 1u) << c.what;
    EXPECT_EQ(fresh.Boxes()[0].text, u"File cannot be saved") << c.what;
    EXPECT_EQ(fresh.Boxes()[0].flags, MB_OK);
    EXPECT_TRUE(Opened().empty()) << c.what;
    // The bar is emptied as after every dialog.
    const auto messages = fresh.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().total, 0);
  }
}

}  // namespace
