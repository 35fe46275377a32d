// Several transfers driven together on one thread: each ends with its own
// reply and result, one given up ends without a result and leaves the
// others alone, one that cannot be sent is never part of the set.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http_transfer.h"
#include "net/transfer_set.h"
#include "support/test_server.h"

using testing_support::TestServer;

namespace {

TEST(TransferSetTest, EachTransferEndsWithItsOwnReplyAndACancelledOneWithNone) {
  TestServer server;
  for (int i = 0; i < 4; ++i) server.On("/file" + std::to_string(i), TestServer::Reply("reply " + std::to_string(i)));
  server.On("/slow", [](const testing_support::RecordedRequest&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    response.set_content("late", "text/plain");
  });

  std::vector<CHttpTransfer> transfers(5);
  TransferSet set;
  for (int i = 0; i < 5; ++i) {
    const std::string url = server.Base() + (i < 4 ? "/file" + std::to_string(i) : std::string("/slow"));
    transfers[i].SetUrlUtf8(url.c_str());
    ASSERT_EQ(set.Start(transfers[i]), CURLE_OK);
  }
  set.Cancel(transfers[4]);

  std::vector<CHttpTransfer*> ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!set.Empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& finished : set.Drive(std::chrono::milliseconds(100))) {
      EXPECT_EQ(finished.result, CURLE_OK);
      ended.push_back(finished.transfer);
    }
  }
  ASSERT_EQ(ended.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(transfers[i].response, transfers[i].responseLength), "reply " + std::to_string(i));
    EXPECT_EQ(transfers[i].ResponseStatus(), 200);
  }
  EXPECT_EQ(transfers[4].responseLength, 0);
  // The handle given up is free for a request of its own again.
  EXPECT_EQ(transfers[4].Perform(), CURLE_OK);
  EXPECT_EQ(std::string(transfers[4].response, transfers[4].responseLength), "late");
}

TEST(TransferSetTest, ARequestThatCannotBeSentIsNotPartOfTheSet) {
  CHttpTransfer transfer;
  transfer.SetUrlUtf8(("http://127.0.0.1/" + std::string(kUrlBufferSize, 'a')).c_str());
  TransferSet set;
  EXPECT_EQ(set.Start(transfer), CURLE_URL_MALFORMAT);
  EXPECT_TRUE(set.Empty());
  EXPECT_TRUE(set.Drive(std::chrono::milliseconds(10)).empty());
}

}  // namespace
