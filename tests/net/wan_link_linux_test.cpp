// The tool's transfers over a slow, far or failing link (the relay in
// tests/support), as over hotel Wi-Fi: the round trip and the rate are
// the link's, and a link that drops is seen as a failed transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_transfer.h"
#include "net/transfer_set.h"
#include "support/test_server.h"
#include "support/wan_relay.h"

using testing_support::TestServer;
using testing_support::WanLink;
using testing_support::WanRelay;

namespace {

double SecondsOf(CHttpTransfer& transfer, const std::string& url) {
  const auto start = std::chrono::steady_clock::now();
  transfer.SetUrlUtf8(url.c_str());
  EXPECT_EQ(transfer.Perform(), CURLE_OK);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WanLinkTest, RoundTripAndRateAreTheLinks) {
  TestServer server;
  const std::string big(512 * 1024, 'x');
  server.On("/small", TestServer::Reply("ok"));
  server.On("/big", TestServer::Reply(big));

  WanRelay far(server.Port(), WanLink{std::chrono::milliseconds(200), 0, 0, -1});
  CHttpTransfer transfer;
  // A request and its answer: a round trip at least, on a new connection
  // and on the one kept.
  EXPECT_GE(SecondsOf(transfer, far.Base() + "/small"), 0.2);
  EXPECT_EQ(std::string(transfer.response, transfer.responseLength), "ok");
  EXPECT_GE(SecondsOf(transfer, far.Base() + "/small"), 0.2);

  WanRelay slow(server.Port(), WanLink{std::chrono::milliseconds(0), 1024 * 1024, 0, -1});
  CHttpTransfer download;
  EXPECT_GE(SecondsOf(download, slow.Base() + "/big"), 0.45);  // 512 KiB at 1 MiB/s
  EXPECT_EQ(download.responseLength, big.size());

  // Connections of one link share its rate: two downloads at once take
  // as long as both one after the other.
  CHttpTransfer first;
  CHttpTransfer second;
  TransferSet both;
  const std::string url = slow.Base() + "/big";
  first.SetUrlUtf8(url.c_str());
  second.SetUrlUtf8(url.c_str());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(both.Start(first), CURLE_OK);
  ASSERT_EQ(both.Start(second), CURLE_OK);
  int ended = 0;
  while (!both.Empty()) {
    for (const auto& finished : both.Drive(std::chrono::milliseconds(100))) {
      EXPECT_EQ(finished.result, CURLE_OK);
      ++ended;
    }
  }
  EXPECT_EQ(ended, 2);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
  EXPECT_EQ(first.responseLength, big.size());
  EXPECT_EQ(second.responseLength, big.size());
}

TEST(WanLinkTest, ALinkThatDropsFailsTheTransferAndTheNextConnectionGoesThrough) {
  TestServer server;
  server.On("/big", TestServer::Reply(std::string(256 * 1024, 'y')));
  WanRelay dropping(server.Port(), WanLink{std::chrono::milliseconds(0), 0, 100 * 1024, 1});
  const std::string url = dropping.Base() + "/big";
  CHttpTransfer first;
  first.SetUrlUtf8(url.c_str());
  EXPECT_NE(first.Perform(), CURLE_OK);
  EXPECT_EQ(dropping.ConnectionsCut(), 1);
  CHttpTransfer second;
  second.SetUrlUtf8(url.c_str());
  EXPECT_EQ(second.Perform(), CURLE_OK);
  EXPECT_EQ(second.responseLength, 256u * 1024);
}

}  // namespace
