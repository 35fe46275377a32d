// The 'C' branch of the update against a real server on loopback, on a
// temporary card, with a signing key made for each test run.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "platform/file_write.h"
#include "platform/module_path.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "update/client_files.h"
#include "update/self_update.h"
#include "update/update_check.h"

using testing_support::RecordedRequest;
using testing_support::RecordingWindow;
using testing_support::TestServer;

namespace {

struct KeyPair {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(publicKey, secretKey);
  }
  std::string PublicHex() const {
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, publicKey, sizeof publicKey);
    return hex;
  }
  // The program followed by the trailer the tool checks.
  std::string Sign(const std::string& program) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(program.data()),
                         program.size(), secretKey);
    return program + std::string(reinterpret_cast<const char*>(signature), sizeof signature) + "JOVSIG01";
  }
};

// A new client's bytes; they begin with "BF" like a list download, and are
// kept whole all the same.
const std::string kProgram = "BF\x7f" "ELF new client 304\0\x01\x02" + std::string(20000, '\xa5');

class SelfUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::PointRequestsAt(server);
    self_update_testing::SetExpectedSigner(maker.PublicHex());
    // The update check hands out a session cookie; the client download
    // must not carry it.
    server.On("/script/update.php", [this](const RecordedRequest&, httplib::Response& response) {
      response.set_header("Set-Cookie", "session=check42; Path=/");
      response.set_content(announcement, "text/plain");
    });
    announcement = "Client Update: " + server.Base() + "/files/client/jov-r";
  }
  void TearDown() override { self_update_testing::SetExpectedSigner(""); }

  UpdateJob Job() {
    UpdateJob job;
    job.window = &window;
    job.serial = u"123456789";
    job.password = u"secret";
    job.notify = 1;
    return job;
  }

  bool RestartRequested() const {
    for (const auto& m : window.Messages()) {
      if (m.message == WM_CLIENT_RESTART) return true;
    }
    return false;
  }

  bool DownloadStatusShown() const {
    for (const auto& m : window.Messages()) {
      if (m.message == WM_JOB_PROGRESS && m.statusText == u"Downloading client udate... \r\n") return true;
    }
    return false;
  }

  testing_support::TempCard card;
  TestServer server;
  RecordingWindow window;
  KeyPair maker;
  std::string announcement;
};

TEST_F(SelfUpdateTest, SignedClientIsWrittenWholeAndTheWindowAskedToStartIt) {
  const std::string signedClient = maker.Sign(kProgram);
  server.On("/files/client/jov-r", TestServer::Reply(signedClient));
  card.Write("new_jov-r", "left from an earlier try");

  UpdateJob job = Job();
  EXPECT_EQ(RunUpdateJob(&job), 0);

  EXPECT_TRUE(window.Boxes().empty());
  EXPECT_EQ(card.Read("new_jov-r"), signedClient);
  EXPECT_FALSE(card.Exists("jov-r"));

  const auto messages = window.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].statusText, u"Connecting to server.. \r\n");
  EXPECT_EQ(messages[1].message, WM_JOB_PROGRESS);
  EXPECT_EQ(messages[1].statusText, u"Downloading client udate... \r\n");
  // The transfer's own progress reports follow, in KiB, then the request
  // to restart, last of all.
  EXPECT_EQ(messages[messages.size() - 2].done, static_cast<std::int32_t>(signedClient.size() / 1024));
  EXPECT_EQ(messages.back().message, WM_CLIENT_RESTART);
  EXPECT_EQ(messages.back().wParam, 1u);

  // Nothing else of the update: no list, no log upload, no end request.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/script/update.php");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/files/client/jov-r");
  EXPECT_EQ(requests[1].cookie, "");
  EXPECT_EQ(requests[1].userAgent, "jov-updater/1.0");
}

TEST_F(SelfUpdateTest, ClientsWithoutTheMakersSignatureAreDeletedAndNeverStarted) {
  const KeyPair stranger;
  std::string oneByteChanged = maker.Sign(kProgram);
  oneByteChanged[100] ^= 0x01;
  const std::string signedClient = maker.Sign(kProgram);
  struct Case {
    const char* name;
    std::string body;
    std::string trustedKey;
  };
  const Case cases[] = {
      {"unsigned", kProgram, maker.PublicHex()},
      {"another key's signature", stranger.Sign(kProgram), maker.PublicHex()},
      {"one byte changed", oneByteChanged, maker.PublicHex()},
      {"truncated trailer", signedClient.substr(0, signedClient.size() - 1), maker.PublicHex()},
      {"magic missing", signedClient.substr(0, signedClient.size() - 8), maker.PublicHex()},
      {"trailer alone", maker.Sign(""), maker.PublicHex()},
      {"empty body", "", maker.PublicHex()},
      {"no signer set", signedClient, ""},
      {"malformed signer", signedClient, maker.PublicHex().substr(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    self_update_testing::SetExpectedSigner(c.trustedKey);
    server.On("/files/client/jov-r", TestServer::Reply(c.body));
    RecordingWindow caseWindow;
    UpdateJob job = Job();
    job.window = &caseWindow;
    EXPECT_EQ(RunUpdateJob(&job), 0);

    const auto boxes = caseWindow.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Error downloading data");
    EXPECT_EQ(boxes[0].flags, MB_OK);
    EXPECT_FALSE(card.Exists("new_jov-r"));
    for (const auto& m : caseWindow.Messages()) EXPECT_NE(m.message, WM_CLIENT_RESTART);
  }
}

TEST_F(SelfUpdateTest, AnnouncementsThatDifferFromThePrefixAreInvalid) {
  const std::string address = server.Base().substr(7) + "/files/client/jov-r";
  const std::string cases[] = {
      "Client Update: http:/",  // 21 bytes
      "Client Update:",
      "Client Update: http:\\\\" + address,
      "Client Update: htt://" + address,
      "Client Update: https://" + address,
      "Client update: http://" + address,
  };
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply);
    server.ClearRequests();
    announcement = reply;
    RecordingWindow caseWindow;
    UpdateJob job = Job();
    job.window = &caseWindow;
    EXPECT_EQ(RunUpdateJob(&job), 0);
    const auto boxes = caseWindow.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Invalid Response from server");
    EXPECT_EQ(boxes[0].flags, MB_OK);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(caseWindow.Messages().size(), 1u);  // the connecting status only
    EXPECT_FALSE(card.Exists("new_jov-r"));
  }
}

TEST_F(SelfUpdateTest, AddressEndsAtANulByte) {
  announcement += std::string("\0/ignored", 9);
  server.On("/files/client/jov-r", TestServer::Reply(maker.Sign(kProgram)));
  UpdateJob job = Job();
  RunUpdateJob(&job);
  ASSERT_EQ(server.RequestsTo("/files/client/jov-r").size(), 1u);
  EXPECT_TRUE(RestartRequested());
}

TEST_F(SelfUpdateTest, FailuresBeforeTheCheckLeaveNoClientBehind) {
  const std::string signedClient = maker.Sign(kProgram);
  server.On("/files/client/jov-r", TestServer::Reply(signedClient));

  {  // the server of the address does not answer
    SCOPED_TRACE("download failed");
    announcement = "Client Update: " + testing_support::UnusedLocalBase() + "/jov-r";
    UpdateJob job = Job();
    RunUpdateJob(&job);
    ASSERT_EQ(window.Boxes().size(), 1u);
    EXPECT_EQ(window.Boxes()[0].text, u"Error downloading data");
    EXPECT_TRUE(DownloadStatusShown());
    EXPECT_FALSE(card.Exists("new_jov-r"));
  }
  announcement = "Client Update: " + server.Base() + "/files/client/jov-r";
  {  // the name is taken by a folder
    SCOPED_TRACE("cannot create");
    std::filesystem::create_directory(card.Root() / "new_jov-r");
    RecordingWindow caseWindow;
    UpdateJob job = Job();
    job.window = &caseWindow;
    RunUpdateJob(&job);
    ASSERT_EQ(caseWindow.Boxes().size(), 1u);
    EXPECT_EQ(caseWindow.Boxes()[0].text, u"Cannot create file (21)");  // EISDIR
    EXPECT_EQ(caseWindow.Boxes()[0].flags, MB_OK);
    EXPECT_TRUE(std::filesystem::is_directory(card.Root() / "new_jov-r"));
    std::filesystem::remove(card.Root() / "new_jov-r");
  }
  {  // the card refuses the bytes when they are flushed
    SCOPED_TRACE("failed flush");
    file_write_testing::FailFlushes(true);
    RecordingWindow caseWindow;
    UpdateJob job = Job();
    job.window = &caseWindow;
    RunUpdateJob(&job);
    file_write_testing::FailFlushes(false);
    ASSERT_EQ(caseWindow.Boxes().size(), 1u);
    EXPECT_EQ(caseWindow.Boxes()[0].text, u"Cannot create file (5)");  // EIO
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(card.Root() / "new_jov-r")));
    for (const auto& m : caseWindow.Messages()) EXPECT_NE(m.message, WM_CLIENT_RESTART);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card.Root()), {}), 0) << "a temporary file stayed";
  }
}

// The name the test program runs under, as the new client runs under its
// own name beside the tool on the card.
std::string RunningProgramName() {
  const std::string path = platform::ExecutablePathUtf8(4096);
  return path.substr(path.find_last_of("/\\") + 1);
}

// A copy of the test program under its own name stands for the new client:
// it takes the tool's name and the old tool is gone.
TEST(SwapInNewClientTest, NewClientTakesTheToolsName) {
  testing_support::TempCard card;
  card.Write(kClientFileName, "the old tool");
  card.Write(RunningProgramName(), "the new tool");
  SwapInNewClient();
  EXPECT_EQ(card.Read(kClientFileName), "the new tool");
  EXPECT_FALSE(card.Exists(RunningProgramName()));
  EXPECT_FALSE(card.Exists(kOldClientFileName));
}

// The card lacks the test program's name: the exchange stops at the second
// rename and puts the tool back.
TEST(SwapInNewClientTest, StopsWithoutLosingTheTool) {
  testing_support::TempCard card;
  card.Write(kClientFileName, "the tool");
  SwapInNewClient();
  EXPECT_EQ(card.Read(kClientFileName), "the tool");
  EXPECT_FALSE(card.Exists(kOldClientFileName));

  // A file left from an earlier exchange stops it at the first rename.
  card.Write(kOldClientFileName, "left behind");
  card.Write(RunningProgramName(), "the new tool");
  SwapInNewClient();
  EXPECT_EQ(card.Read(kClientFileName), "the tool");
  EXPECT_EQ(card.Read(kOldClientFileName), "left behind");
  EXPECT_EQ(card.Read(RunningProgramName()), "the new tool");
}

}  // namespace
