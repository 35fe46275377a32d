// Through a real proxy (Debian's tinyproxy, started here), as a company
// network has one: the tool follows http_proxy, and no_proxy sends an
// address past it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_transfer.h"
#include "support/temp_card.h"
#include "support/test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class Tinyproxy {
 public:
  explicit Tinyproxy(const fs::path& folder) : port_(FreePort()), log_(folder / "tinyproxy.log") {
    const fs::path config = folder / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                          << "LogLevel Info\nLogFile \"" << log_.string() << "\"\n"
                          << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    if (geteuid() == 0) fs::permissions(folder, fs::perms::all);
    const std::string configText = config.string();
    char* const argv[] = {const_cast<char*>(kTinyproxy), const_cast<char*>("-d"), const_cast<char*>("-c"),
                          const_cast<char*>(configText.c_str()), nullptr};
    if (posix_spawn(&pid_, kTinyproxy, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    // Ready once it accepts a connection.
    for (int i = 0; i < 100 && pid_ != 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tinyproxy() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ != 0; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  int port_;
  fs::path log_;
  pid_t pid_ = 0;
};

// The variables for one request, put back afterwards.
class ProxyVariables {
 public:
  ProxyVariables(const std::string& proxy, const std::string& noProxy) {
    setenv("http_proxy", proxy.c_str(), 1);
    if (noProxy.empty()) {
      unsetenv("no_proxy");
    } else {
      setenv("no_proxy", noProxy.c_str(), 1);
    }
  }
  ~ProxyVariables() {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
  }
};

TEST(HttpProxyTest, RequestsGoThroughTheProxyUnlessTheAddressIsBypassed) {
  if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  testing_support::TempCard folder;
  Tinyproxy proxy(folder.Root());
  ASSERT_TRUE(proxy.Running());
  testing_support::TestServer server;
  server.On("/script/update.php", testing_support::TestServer::Reply("via"));
  const std::string url = server.Base() + "/script/update.php";

  struct Case {
    const char* what;
    std::string proxy;
    std::string noProxy;
    bool throughProxy;
  };
  const Case cases[] = {
      {"through the proxy", proxy.Address(), "", true},
      {"the server on the bypass list", proxy.Address(), "127.0.0.1", false},
      {"no proxy at all", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyVariables variables(c.proxy, c.noProxy);
    const std::size_t seenBefore = server.Requests().size();
    const std::size_t loggedBefore = proxy.Log().size();
    CHttpTransfer transfer;
    transfer.AddParameter(u"serial=JOV-1");
    transfer.SetUrlUtf8(url.c_str());
    ASSERT_EQ(transfer.Perform(), CURLE_OK);
    EXPECT_EQ(std::string(transfer.response, transfer.responseLength), "via");
    EXPECT_EQ(server.Requests().size(), seenBefore + 1);
    const std::string logged = proxy.Log().substr(loggedBefore);
    EXPECT_EQ(logged.find("/script/update.php") != std::string::npos, c.throughProxy) << logged;
  }

  // A proxy that is not there fails the request rather than going round it.
  const ProxyVariables dead("http://127.0.0.1:" + std::to_string(FreePort()), "");
  CHttpTransfer transfer;
  transfer.SetUrlUtf8(url.c_str());
  EXPECT_NE(transfer.Perform(), CURLE_OK);
}

}  // namespace
