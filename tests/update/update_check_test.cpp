/*
 * Runs whole update jobs against a local test server and checks what reaches the user and what
 * reaches the server. A RecordingWindow keeps message boxes and posted messages apart, so a test
 * can tell an error from a status report. Requests must be pointed at the test server before
 * RunUpdateJob is called. The job returns 0 in the failures checked here too, so the tests judge
 * by the boxes, messages and requests.
 */
#include <gtest/gtest.h>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "net/server_requests.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "text/ui_text.h"
#include "update/update_check.h"

using testing_support::RecordingWindow;
using testing_support::TestServer;

namespace {

// The job keeps only a pointer to the window, so the window must outlive it. batch stays at the
// default of UpdateJob unless a test sets it.
UpdateJob MakeJob(RecordingWindow& window, std::u16string serial = u"123456789", std::u16string password = u"secret") {
  UpdateJob job;
  job.window = &window;
  job.serial = std::move(serial);
  job.password = std::move(password);
  job.notify = 1;
  return job;
}

TEST(UpdateCheckTest, EmptyCredentialsSendNothing) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  for (const auto& [serial, password] : {std::pair<std::u16string, std::u16string>{u"", u"pw"}, {u"123", u""}}) {
    RecordingWindow window;
    UpdateJob job = MakeJob(window, serial, password);
    // Marker values: the job must stop before it touches the shared progress state, so both have
    // to read the same afterwards.
    g_progressDone = 77;
    g_statusText = u"before";
    EXPECT_EQ(RunUpdateJob(&job), 0);
    ASSERT_EQ(window.Boxes().size(), 1u);
    EXPECT_EQ(window.Boxes()[0].text, u"Need User ID and Password");
    EXPECT_EQ(window.Boxes()[0].flags, MB_OK);
    EXPECT_TRUE(window.Messages().empty());
    EXPECT_EQ(g_progressDone, 77);
    EXPECT_EQ(g_statusText, u"before");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(UpdateCheckTest, RequestBodyForEachChoice) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  // A lone "I" is too short to be a valid reply, so the job stops there and each round leaves
  // exactly one request to inspect.
  server.On("/script/update.php", TestServer::Reply("I"));
  struct Case {
    int notify, batch;
    std::u16string password;
    std::string body;
  };
  // A choice of 0 leaves its parameter out of the body instead of sending it as 0, and the order
  // of the parameters is fixed.
  const Case cases[] = {
      {1, 1, u"pw", "serial=123456789&pwd=pw&notify=1&batch=1&clientversion=303"},
      {1, 0, u"pw", "serial=123456789&pwd=pw&notify=1&clientversion=303"},
      {0, 1, u"pw", "serial=123456789&pwd=pw&batch=1&clientversion=303"},
      {0, 0, u"pw", "serial=123456789&pwd=pw&clientversion=303"},
      // A password cannot add or change a parameter.
      {0, 0, u"a&b=c%", "serial=123456789&pwd=a%26b%3Dc%25&clientversion=303"},
  };
  for (const auto& c : cases) {
    // The server is shared by all rounds; without this the count of one would fail from the second
    // round on.
    server.ClearRequests();
    RecordingWindow window;
    UpdateJob job = MakeJob(window, u"123456789", c.password);
    job.notify = c.notify;
    job.batch = c.batch;
    RunUpdateJob(&job);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/script/update.php");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

const std::u16string kUnavailable = u"The update server is not available at the moment, try again later";

TEST(UpdateCheckTest, ReplyKinds) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  struct Case {
    std::string reply;
    int status;
    std::u16string text;
    unsigned flags;
  };
  // The first letter picks the kind once the reply is long enough: "I" is invalid, but "I0"
  // already means a refused login. A 5xx status outranks the body, so "I: login refused" sent with
  // 503 must not blame the user's password.
  const Case cases[] = {
      {"", 200, u"Invalid Response from server", MB_OK},
      {"L", 200, u"Invalid Response from server", MB_OK},  // too short for any kind
      {"I", 200, u"Invalid Response from server", MB_OK},
      {"I0", 200, u"Incorrect serial number or password", MB_OK},
      {"Invalid login", 200, u"Incorrect serial number or password", MB_OK},
      {"X12345", 200, u"Invalid Response from server", MB_ICONWARNING},
      {"<html>Not found</html>", 404, u"Invalid Response from server", MB_ICONWARNING},
      // The service cannot answer now: never a refused login, whatever the body.
      {"the service cannot reach its database", 503, kUnavailable, MB_ICONWARNING},
      {"I: login refused", 503, kUnavailable, MB_ICONWARNING},
      {"<html>Bad Gateway</html>", 502, kUnavailable, MB_ICONWARNING},
      {"", 500, kUnavailable, MB_ICONWARNING},
  };
  for (const auto& c : cases) {
    server.On("/script/update.php", TestServer::Reply(c.reply, c.status));
    RecordingWindow window;
    UpdateJob job = MakeJob(window);
    job.batch = 1;  // failures are shown in batch mode too
    EXPECT_EQ(RunUpdateJob(&job), 0);
    const auto boxes = window.Boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.reply;
    EXPECT_EQ(boxes[0].text, c.text) << c.reply;
    EXPECT_EQ(boxes[0].flags, c.flags) << c.reply;
    // The connecting status was shown first, through the hand-shake.
    const auto messages = window.Messages();
    // Being fatal, this check guards the index below; it also shows that a failed check posts no
    // further progress.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, WM_JOB_PROGRESS);
    EXPECT_EQ(messages[0].statusText, u"Connecting to server.. \r\n");
    EXPECT_EQ(messages[0].done, 0);
  }
}

TEST(UpdateCheckTest, NoServerGivesCannotConnectOnce) {
  server_requests_testing::SetServerBase(testing_support::UnusedLocalBase());
  RecordingWindow window;
  UpdateJob job = MakeJob(window);
  EXPECT_EQ(RunUpdateJob(&job), 0);
  // Exactly one box: the connection failure must not be reported a second time as an invalid or
  // empty reply.
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].text, u"Cannot connect to server");
  EXPECT_EQ(window.Boxes()[0].flags, MB_OK);
}

TEST(UpdateCheckTest, JapaneseMessages) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  server.On("/script/update.php", TestServer::Reply("I!"));
  // 1041 is the Windows language identifier for Japanese and 1033 the one for US English.
  SelectUiLanguageFor(1041);
  RecordingWindow window;
  UpdateJob job = MakeJob(window);
  RunUpdateJob(&job);
  // The language is shared by the whole process, so it is put back before the checks: a failing
  // ASSERT leaves the test at once and would pass Japanese texts on to later tests. The window has
  // recorded its texts by now, so the switch does not alter them.
  SelectUiLanguageFor(1033);
  ASSERT_EQ(window.Boxes().size(), 1u);
  EXPECT_EQ(window.Boxes()[0].text, u"本体とカードが一致しません。");
  EXPECT_EQ(window.Messages().at(0).statusText, u"サーバーに接続しています... \r\n");
}

}  // namespace
