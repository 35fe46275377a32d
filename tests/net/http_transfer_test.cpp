/*
 * Exercises CHttpTransfer against a local test server that records what really arrives, so most
 * checks compare sent bytes rather than the object's own state. The usual order is to add
 * parameters, headers or form parts, set the URL, then call Perform, which leaves the reply in the
 * object. Parameter text and cookies outlive a request, while forms and added headers serve one
 * request only. Form parts, progress figures and stall limits go through globals or static calls,
 * so the tests that use them must mind when those are set and reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "net/http_transfer.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"

using testing_support::RecordedRequest;
using testing_support::TestServer;

namespace {

// Turns each byte into one UTF-16 unit without decoding, which is right for ASCII only. That is
// enough for the URLs and filler text used here.
std::u16string Wide(const std::string& s) { return {s.begin(), s.end()}; }

TEST(HttpTransferTest, ParametersJoinWithoutEscaping) {
  TestServer server;
  server.On("/p", TestServer::Reply("ok"));
  CHttpTransfer transfer;
  transfer.AddParameter(u"a=1");
  transfer.AddParameter(u"b=2");
  // The "&" and "%" inside this value go out as they are, so the server would read c=x and y=z% as
  // two fields. Escaping a value is therefore the caller's job, before AddParameter.
  transfer.AddParameter(u"c=x&y=z%");
  transfer.SetUrl(Wide(server.Base() + "/p"));
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a=1&b=2&c=x&y=z%");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].userAgent, "jov-updater/1.0");
  EXPECT_EQ(std::string(transfer.response, transfer.responseLength), "ok");
  // The reply is followed by a NUL that responseLength does not count, so text replies can also be
  // read as C strings.
  EXPECT_EQ(transfer.response[transfer.responseLength], '\0');
  // The parameter text stays for the next request unless the caller clears it.
  EXPECT_EQ(transfer.params, u"a=1&b=2&c=x&y=z%");
}

TEST(HttpTransferTest, EmptyBodyErrorStatusAndGet) {
  TestServer server;
  server.On("/empty", TestServer::Reply(""));
  server.On("/missing", TestServer::Reply("<html>gone</html>", 404, "text/html"));
  CHttpTransfer transfer;

  transfer.SetUrl(Wide(server.Base() + "/empty"));
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  // An empty body leaves a null pointer, not an empty string, so callers must check before reading
  // the response.
  EXPECT_EQ(transfer.response, nullptr);
  EXPECT_EQ(transfer.responseLength, 0);

  transfer.SetUrlUtf8((server.Base() + "/missing").c_str());
  ASSERT_EQ(transfer.Perform(), CURLE_OK);  // an error page is a reply like any other
  EXPECT_EQ(std::string(transfer.response, transfer.responseLength), "<html>gone</html>");
  EXPECT_EQ(transfer.ResponseStatus(), 404);
  // With neither parameters nor a form added, the request goes out as a GET.
  EXPECT_EQ(server.Requests().at(1).method, "GET");
}

// Two objects talk to the same server: the first logs in and asks again, the second asks without a
// login. Only the middle one of the three requests may carry the session, which shows that cookies
// are not shared between objects.
TEST(HttpTransferTest, CookiesStayWithTheirObject) {
  TestServer server;
  server.On("/login", [](const RecordedRequest&, httplib::Response& response) {
    response.set_header("Set-Cookie", "session=abc123; Path=/");
    response.set_content("L", "text/plain");
  });
  server.On("/next", TestServer::Reply("n"));
  CHttpTransfer first;
  CHttpTransfer second;
  for (const char* path : {"/login", "/next"}) {
    first.SetUrl(Wide(server.Base() + path));
    ASSERT_EQ(first.Perform(), CURLE_OK);
  }
  second.SetUrl(Wide(server.Base() + "/next"));
  ASSERT_EQ(second.Perform(), CURLE_OK);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].cookie, "");
  EXPECT_EQ(requests[1].cookie, "session=abc123");
  EXPECT_EQ(requests[2].cookie, "");
}

TEST(HttpTransferTest, FormIsSentOnceAndReleasedEvenAfterAFailure) {
  testing_support::TempCard card;
  card.Write("log1.txt", "line one\n");
  TestServer server;
  server.On("/upload", TestServer::Reply("ok"));
  CHttpTransfer transfer;
  // AddFormPart is static and finds its transfer through this pointer, so it has to be set before
  // the first part is added.
  g_logTransfer = &transfer;

  CHttpTransfer::AddFormPart("file", FormPartKind::kFile, "log1.txt");
  CHttpTransfer::AddFormPart("name", FormPartKind::kText, "log1.txt");
  transfer.SetUrl(Wide(server.Base() + "/upload"));
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  transfer.SetUrl(Wide(server.Base() + "/upload"));
  ASSERT_EQ(transfer.Perform(), CURLE_OK);  // no form left: a GET

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].parts.size(), 2u);
  EXPECT_EQ(requests[0].parts[0].name, "file");
  EXPECT_EQ(requests[0].parts[0].filename, "log1.txt");
  EXPECT_EQ(requests[0].parts[0].content, "line one\n");
  EXPECT_EQ(requests[0].parts[0].contentType, "text/plain");
  EXPECT_EQ(requests[0].parts[1].name, "name");
  EXPECT_EQ(requests[0].parts[1].content, "log1.txt");
  EXPECT_EQ(requests[0].parts[1].filename, "");
  EXPECT_EQ(requests[0].parts[1].contentType, "");
  // Searching backwards from position 0 makes this a prefix test; the boundary text after it is
  // left unchecked.
  EXPECT_EQ(requests[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u) << requests[0].contentType;
  EXPECT_EQ(requests[1].method, "GET");

  // A form whose transfer fails is released too.
  CHttpTransfer::AddFormPart("name", FormPartKind::kText, "x");
  transfer.SetUrlUtf8((testing_support::UnusedLocalBase() + "/upload").c_str());
  EXPECT_NE(transfer.Perform(), CURLE_OK);
  transfer.SetUrl(Wide(server.Base() + "/upload"));
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  EXPECT_EQ(server.Requests().back().method, "GET");
  g_logTransfer = nullptr;

  // With the pointer cleared there is no transfer to hold the part, and the call reports that
  // through its return value.
  EXPECT_EQ(CHttpTransfer::AddFormPart("name", FormPartKind::kText, "x"), kFormNoTransfer);
}

// A file part's content type follows its name, as the server has always
// received it.
TEST(HttpTransferTest, FilePartContentTypeFollowsTheName) {
  testing_support::TempCard card;
  TestServer server;
  server.On("/upload", TestServer::Reply("ok"));
  CHttpTransfer transfer;
  g_logTransfer = &transfer;
  const std::pair<const char*, const char*> cases[] = {{"day.log", "application/octet-stream"},
                                                       {"notes.txt", "text/plain"},
                                                       {"page.html", "text/html"},
                                                       {"scan.jpg", "image/jpeg"},
                                                       {"manual.pdf", "application/pdf"},
                                                       {"no-extension", "application/octet-stream"}};
  for (const auto& [name, type] : cases) {
    card.Write(name, "bytes");
    ASSERT_EQ(CHttpTransfer::AddFormPart("file", FormPartKind::kFile, name), kFormPartAdded);
    transfer.SetUrl(Wide(server.Base() + "/upload"));
    ASSERT_EQ(transfer.Perform(), CURLE_OK);
    // One part per request also shows that the form of the previous round is gone; otherwise the
    // count would grow with each name.
    ASSERT_EQ(server.Requests().back().parts.size(), 1u);
    EXPECT_EQ(server.Requests().back().parts[0].contentType, type) << name;
    EXPECT_EQ(server.Requests().back().parts[0].filename, name);
  }
  g_logTransfer = nullptr;
}

// An added field goes with the next request alone, sent or not; a line
// that could start another field or request is refused.
TEST(HttpTransferTest, AddedHeaderGoesWithTheNextRequestOnly) {
  TestServer server;
  server.On("/p", TestServer::Reply("ok"));
  CHttpTransfer transfer;
  const auto send = [&](const std::string& base) {
    transfer.SetUrlUtf8((base + "/p").c_str());
    return transfer.Perform();
  };
  // This parameter is added once and stays, so every request below is a POST with the same body
  // while the headers come and go.
  transfer.AddParameter(u"f=-1");
  EXPECT_TRUE(transfer.AddHeader("X-One: 1"));
  EXPECT_TRUE(transfer.AddHeader("X-Two: text=70; entry=-1"));
  ASSERT_EQ(send(server.Base()), CURLE_OK);
  ASSERT_EQ(send(server.Base()), CURLE_OK);

  EXPECT_TRUE(transfer.AddHeader("X-Lost: 1"));
  // The failed request still uses up X-Lost, which must not turn up in the next one that gets
  // through.
  EXPECT_NE(send(testing_support::UnusedLocalBase()), CURLE_OK);
  // The refused lines cover CR LF, a lone LF, an empty name, a missing colon, bytes beyond ASCII
  // and a control character.
  for (const char* refused : {"X-Bad: a\r\nX-Injected: b", "X-Bad: a\nGET / HTTP/1.1", ": no name", "no colon",
                              "X-Bad: caf\xC3\xA9", "X-Bad: nul\x01"}) {
    EXPECT_FALSE(transfer.AddHeader(refused)) << refused;
  }
  ASSERT_EQ(send(server.Base()), CURLE_OK);

  const auto requests = server.Requests();
  // Four requests were tried, but the one to the unused address never reached this server. Index 1
  // is the plain repeat and index 2 the one after the lost and refused headers.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "f=-1");
  EXPECT_EQ(requests[0].headers.find("X-One")->second, "1");
  EXPECT_EQ(requests[0].headers.find("X-Two")->second, "text=70; entry=-1");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  for (const auto& request : {requests[1], requests[2]}) {
    EXPECT_EQ(request.body, "f=-1");
    for (const char* name : {"X-One", "X-Two", "X-Lost", "X-Bad", "X-Injected"}) {
      EXPECT_EQ(request.headers.count(name), 0u) << name;
    }
  }
}

TEST(HttpTransferTest, OversizedRequestsAreRefusedUnsent) {
  TestServer server;
  server.On("/p", TestServer::Reply("ok"));
  CHttpTransfer transfer;

  // The path and query alone make 502 characters, to which the server's base address is added.
  std::string longUrl = server.Base() + "/p?" + std::string(499, 'x');
  transfer.SetUrlUtf8(longUrl.c_str());
  EXPECT_NE(transfer.Perform(), CURLE_OK);

  transfer.SetUrl(Wide(server.Base() + "/p"));
  transfer.AddParameter(Wide(std::string(8192, 'y')));
  EXPECT_NE(transfer.Perform(), CURLE_OK);
  EXPECT_TRUE(server.Requests().empty());

  // The largest body that fits still goes out whole.
  transfer.params = Wide(std::string(8191, 'z'));
  // Assigning params replaced the refused 8192 characters, which would otherwise have stayed; one
  // character less is accepted, so the limit lies exactly between the two.
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  EXPECT_EQ(server.Requests().at(0).body.size(), 8191u);
}

TEST(HttpTransferTest, NoServerFails) {
  CHttpTransfer transfer;
  transfer.SetUrlUtf8((testing_support::UnusedLocalBase() + "/x").c_str());
  EXPECT_NE(transfer.Perform(), CURLE_OK);
}

TEST(HttpTransferTest, StalledServerIsAbandoned) {
  TestServer server;
  server.On("/stall", [](const RecordedRequest&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      // Two bytes arrive and then nothing for four seconds, so the connection works but the
      // transfer makes no headway.
      sink.write("BF", 2);
      std::this_thread::sleep_for(std::chrono::seconds(4));
      return false;
    });
  });
  http_transfer_testing::SetStallLimits(30, 1);
  CHttpTransfer transfer;
  // The limits count from when the object was constructed, so changing them here must not affect
  // the transfer above; it also puts back a long limit for later objects.
  http_transfer_testing::SetStallLimits(30, 60);
  transfer.SetUrlUtf8((server.Base() + "/stall").c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(transfer.Perform(), CURLE_OK);
  // The server breaks off after four seconds and the transfer would fail then anyway, so only the
  // elapsed time proves that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(HttpTransferTest, ProgressInWholeKibibytes) {
  testing_support::RecordingWindow window;
  UpdateJob job;
  job.window = &window;
  struct Case {
    double total, now;
    std::int32_t expectedTotal, expectedDone;
  };
  // Bytes are divided by 1024 and the fraction dropped: 1023 gives 0 and 2048.9 gives 2. Done may
  // exceed total, as in the first case, and is not cut back to it.
  const Case cases[] = {{1023, 2048.9, 0, 2}, {0, 0, 0, 0}, {70000.0 * 1024, 1024 * 1024, 70000, 1024}};
  for (const auto& c : cases) {
    // Returning 0 tells libcurl to carry on; any other value would abort the transfer.
    EXPECT_EQ(CHttpTransfer::OnProgress(&job, c.total, c.now, 0, 0), 0);
    EXPECT_EQ(g_progressTotal, c.expectedTotal);
    EXPECT_EQ(g_progressDone, c.expectedDone);
  }
  const auto messages = window.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message, WM_JOB_PROGRESS);
  EXPECT_EQ(g_progressPending, 0);  // no hand-shake of its own
}

TEST(HttpTransferTest, ProgressCallbackDuringADownload) {
  TestServer server;
  server.On("/big", TestServer::Reply(std::string(300 * 1024, 'b')));
  testing_support::RecordingWindow window;
  UpdateJob job;
  job.window = &window;
  CHttpTransfer transfer;
  transfer.EnableProgress();
  transfer.SetProgressRecord(&job);
  transfer.SetUrlUtf8((server.Base() + "/big").c_str());
  ASSERT_EQ(transfer.Perform(), CURLE_OK);
  EXPECT_EQ(transfer.responseLength, 300 * 1024);
  ASSERT_FALSE(window.Messages().empty());
  // The final report must be the full size, 300 * 1024 bytes as 300 KiB, while responseLength
  // above counts bytes.
  EXPECT_EQ(g_progressDone, 300);
  EXPECT_EQ(g_progressTotal, 300);
}

}  // namespace
