/*
 * Table tests for two string functions: one picks the proxy URL for a scheme from a proxy list,
 * the other tells whether a bypass list sends a host direct. An empty URL means no proxy.
 */
#include "platform/proxy_list.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyListTest, TheProxyOfTheSchemeOrTheOneForAll) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* proxy;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"http=web.corp:80;https=secure.corp:3128", "https", "http://secure.corp:3128"},
      {"http=web.corp:80;https=secure.corp:3128", "http", "http://web.corp:80"},
      {"ftp=f.corp:21 http=web.corp:80", "https", ""},
      {"socks=s.corp:1080;p.corp:8080", "http", "http://p.corp:8080"},
      {"http://p.corp:8080", "http", "http://p.corp:8080"},
      {"", "http", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + c.scheme);
    EXPECT_EQ(platform::ProxyFromList(c.list, c.scheme), c.proxy);
  }
}

// "*.example.com" needs the dot, so example.com itself does not match. "<local>" means a host name
// without dots. Letter case is ignored.
TEST(ProxyListTest, BypassPatternsAsBrowsersReadThem) {
  struct Case {
    const char* host;
    const char* bypass;
    bool direct;
  };
  const Case cases[] = {
      {"update.example.com", "", false},
      {"update.example.com", "*.example.com", true},
      {"UPDATE.Example.COM", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"10.1.2.3", "10.*;192.168.*", true},
      {"11.1.2.3", "10.*;192.168.*", false},
      {"intranet", "<local>", true},
      {"intranet.corp", "<local>", false},
      {"update.example.com", "<local> *.corp; update.example.com", true},
      {"update.example.com", "https://update.example.com:443", true},
      {"127.0.0.1", "localhost;127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.bypass);
    EXPECT_EQ(platform::HostBypassesProxy(c.host, c.bypass), c.direct);
  }
}

}  // namespace
