// The Windows tool under wine behind a real proxy (tinyproxy on Linux) set
// in the prefix's registry the way the Windows settings dialog stores it:
// the update goes through the proxy, unless the server's address is on the
// bypass list. The tool runs with its batch switch: it updates and closes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "support/list_bytes.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "support/tinyproxy.h"
#include "wine_desktop.h"

using testing_support::TestServer;
using wine_testing::WineDesktop;

namespace {

namespace fs = std::filesystem;

constexpr const char* kConnections =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void AppendDword(std::string& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void AppendText(std::string& blob, const std::string& text) {
  AppendDword(blob, static_cast<std::uint32_t>(text.size()));
  blob += text;
}

// DefaultConnectionSettings as the dialog writes it for a proxy set by
// hand: a version, a change counter, the flags (direct | proxy), the proxy
// list, the bypass list, an empty configuration script address and the
// room the dialog leaves at the end; for `wine reg add` in hex.
std::string ProxySettingsHex(const std::string& proxy, const std::string& bypass) {
  std::string blob;
  AppendDword(blob, 0x46);
  AppendDword(blob, 1);
  AppendDword(blob, 0x1 | 0x2);
  AppendText(blob, proxy);
  AppendText(blob, bypass);
  AppendText(blob, "");
  blob.append(32, '\0');
  std::ostringstream hex;
  for (unsigned char c : blob) hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
  return hex.str();
}

TEST(ProxyWineE2eTest, TheUpdateGoesThroughTheSystemProxyUnlessTheServerIsBypassed) {
  if (!testing_support::Tinyproxy::Installed()) JOV_SKIP_OR_FAIL_IN_CI("tinyproxy is not installed (scripts/install-deps)");
  const WineDesktop desktop{160};
  ASSERT_TRUE(desktop.Up());
  testing_support::TempCard proxyFolder;
  testing_support::Tinyproxy proxy(proxyFolder.Root());
  ASSERT_TRUE(proxy.Running());
  const wine_testing::RegistryKeyRestorer restorer(desktop, kConnections, proxyFolder.Root() / "connections.reg");

  const std::vector<testing_support::ListFile> files = {{"DiagSoft\\engine.bin", std::string(70000, 'e')},
                                                        {"DiagSoft\\config\\settings.ini", "mode=full\r\n"}};
  TestServer server{JOV_TEST_SERVER_PORT};
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply(files)));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    const int index = std::stoi(request.body.substr(2));
    response.set_content(index < 0 ? "" : "BF" + files.at(index).content, "application/octet-stream");
  });

  struct Case {
    const char* what;
    std::string bypass;
    bool throughProxy;
  };
  // Both bypass lists hold more than the one name, as a company's do.
  const Case cases[] = {
      {"through the proxy", "*.corp;<local>", true},
      {"the server on the bypass list", "*.corp;127.0.0.1;<local>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(desktop.Reg({"add", kConnections, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                             ProxySettingsHex("127.0.0.1:" + std::to_string(proxy.Port()), c.bypass), "/f"}));
    testing_support::TempCard card;
    card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
    const fs::path tool = card.Root() / "jov-r.exe";
    fs::copy_file(JOV_WINE_TOOL, tool);
    server.ClearRequests();
    const std::size_t loggedBefore = proxy.Log().size();

    const auto result = desktop.Start(tool, {"/b"}, card.Root(), std::chrono::seconds(120)).get();

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u) << "the list, two files, the end; the proxy's log:\n" << proxy.Log() << result.err;
    EXPECT_EQ(card.Read("DiagSoft/engine.bin"), files[0].content);
    EXPECT_EQ(card.Read("DiagSoft/config/settings.ini"), files[1].content);
    EXPECT_EQ(card.Read("ver.dat"), testing_support::Manifest(files));
    const std::string logged = proxy.Log().substr(loggedBefore);
    for (const auto& request : requests) {
      EXPECT_EQ(logged.find(request.path) != std::string::npos, c.throughProxy) << request.path << "\n" << logged;
      // tinyproxy names itself in what it passes on.
      EXPECT_EQ(request.headers.count("Via") != 0, c.throughProxy) << request.path;
    }
  }
}

}  // namespace
