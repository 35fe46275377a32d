// The tool's log walk against the real server: whatever order the card's
// file system lists its entries in, every log lands once, under the folder
// it came from, byte for byte, and only then leaves the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "logupload/log_upload.h"
#include "platform/file_system.h"
#include "server_fixture.h"
#include "support/temp_card.h"
#include "support/test_seams.h"

using namespace server_testing;
namespace fs = std::filesystem;

namespace {

using Reorder = std::function<void(std::vector<platform::FolderEntry>&)>;

// Every regular file below `root` by its path relative to it, with its bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      files[item.path().lexically_relative(root).generic_string()] = testing_support::ReadFileBytes(item.path());
    }
  }
  return files;
}

// 25 logs at the top and three folders (one inside another) with a few
// each; "same.log" at every level, with bytes of its own at each.
std::map<std::string, std::string> DeviceLogs() {
  std::map<std::string, std::string> logs;
  for (int i = 0; i < 24; ++i) logs["run-" + std::to_string(i) + ".log"] = "top " + std::to_string(i);
  for (const std::string folder : {"", "day1/", "day2/", "day2/detail/"}) {
    logs[folder + "same.log"] = "same.log of '" + folder + "'";
  }
  for (const std::string folder : {"day1/", "day2/", "day2/detail/"}) {
    for (int i = 0; i < 3; ++i) logs[folder + "f" + std::to_string(i) + ".log"] = folder + std::to_string(i);
  }
  return logs;
}

struct Order {
  const char* name;
  Reorder reorder;
};

TEST(ServerLogWalkTest, EveryLogIsFiledUnderItsOwnFolderWhateverTheListingOrder) {
  const Order orders[] = {
      {"as the system lists", {}},
      {"folders first", [](auto& e) { std::stable_partition(e.begin(), e.end(), [](auto& x) { return x.isDirectory; }); }},
      {"folders last", [](auto& e) { std::stable_partition(e.begin(), e.end(), [](auto& x) { return !x.isDirectory; }); }},
      {"reversed", [](auto& e) { std::reverse(e.begin(), e.end()); }},
      {"shuffled", [](auto& e) { std::shuffle(e.begin(), e.end(), std::mt19937(7)); }},
  };
  const std::map<std::string, std::string> logs = DeviceLogs();
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    ServedCatalog served({{"a.txt", "alpha"}});
    testing_support::TempCard card;
    for (const auto& [path, content] : logs) card.Write("logs/" + path, content);

    server_requests_testing::SetServerBase(served.server->Base());
    CHttpTransfer transfer;
    ASSERT_EQ(Post(transfer, served.server->Base() + kPathUpdateCheck, LoginParameters()).body.substr(0, 1), "L");
    file_system_testing::SetListingOrder(order.reorder);
    g_logTransfer = &transfer;
    g_logUploadFailed = 0;
    UploadLogFolder((card.Root() / "logs").u16string(), u"*.*");
    g_logTransfer = nullptr;
    file_system_testing::SetListingOrder({});

    EXPECT_EQ(FilesBelow(served.folder.Logs() / kSerial), logs);
    EXPECT_FALSE(fs::exists(card.Root() / "logs"));
    EXPECT_EQ(g_logUploadFailed, 0);
  }
}

}  // namespace
