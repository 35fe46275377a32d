// Through a real proxy (Debian's tinyproxy, started here), as a company
// network has one: the tool follows http_proxy, and no_proxy sends an
// address past it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/http_transfer.h"
#include "support/skip_in_ci.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "support/tinyproxy.h"

namespace {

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
  if (!testing_support::Tinyproxy::Installed()) JOV_SKIP_OR_FAIL_IN_CI("tinyproxy is not installed (scripts/install-deps)");
  testing_support::TempCard folder;
  testing_support::Tinyproxy proxy(folder.Root());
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
  const ProxyVariables dead(testing_support::UnusedLocalBase(), "");
  CHttpTransfer transfer;
  transfer.SetUrlUtf8(url.c_str());
  EXPECT_NE(transfer.Perform(), CURLE_OK);
}

}  // namespace
