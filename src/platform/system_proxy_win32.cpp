/*
 * Turns the current user's Windows proxy settings into one answer for a URL. The URL is split into
 * scheme and host; automatic configuration is asked first, then the manual proxy with its bypass
 * list. An empty string means connect directly, while no value means no answer was found, and the
 * two must be kept apart.
 */
#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/proxy_list.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

// Frees what WinHTTP allocated for the caller.
struct GlobalText {
  // Takes ownership: each text must be held by one GlobalText only, or it is freed twice.
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
};

std::string Narrow(LPCWSTR text) { return text == nullptr ? std::string() : Utf16ToUtf8(U16Of(text)); }

// The scheme and the host of "scheme://host[:port]/...".
void SchemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  const std::size_t colon = url.find("://");
  // An address without a scheme counts as http.
  scheme = colon == std::string::npos ? "http" : url.substr(0, colon);
  const std::size_t start = colon == std::string::npos ? 0 : colon + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  host = url.substr(start, (end == std::string::npos ? url.size() : end) - start);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8080" gives
    // "::1". Without a closing bracket the rest of the text is taken.
    host = host.substr(1, host.find(']') - 1);
  } else if (const std::size_t port = host.rfind(':'); port != std::string::npos) {
    host.erase(port);
  }
}

// What automatic configuration gives for `url`; none when it gives nothing.
std::optional<std::string> AutomaticProxy(const std::wstring& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                                          const std::string& scheme, const std::string& host) {
  // The session only serves the lookup and uses no proxy itself, as the proxy is what is being
  // looked up.
  HINTERNET session = WinHttpOpen(L"jov-updater/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  // A configured script address takes precedence over discovery by DHCP and DNS.
  if (config.lpszAutoConfigUrl != nullptr) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::optional<std::string> proxy;
  if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
    GlobalText list{info.lpszProxy};
    GlobalText bypass{info.lpszProxyBypass};
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || HostBypassesProxy(host, Narrow(bypass.text))) {
      proxy = "";
    } else {
      proxy = ProxyFromList(Narrow(list.text), scheme);
    }
  }
  WinHttpCloseHandle(session);
  return proxy;
}

}  // namespace

std::optional<std::string> SystemProxyFor(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  // These free the texts on every return below; `config` keeps plain pointers to them, valid until
  // then.
  GlobalText autoUrl{config.lpszAutoConfigUrl};
  GlobalText list{config.lpszProxy};
  GlobalText bypass{config.lpszProxyBypass};
  std::string scheme;
  std::string host;
  SchemeAndHost(url, scheme, host);
  // As browsers do: automatic configuration first, then the proxy set by
  // hand; neither, a direct connection.
  if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
    // The test is for a value, not for text: an empty string from AutomaticProxy is returned as a
    // direct connection, and only a failed lookup goes on to the manual proxy.
    if (auto proxy = AutomaticProxy(WideOfUtf8(url), config, scheme, host)) return proxy;
  }
  if (config.lpszProxy != nullptr) {
    if (HostBypassesProxy(host, Narrow(config.lpszProxyBypass))) return "";
    return ProxyFromList(Narrow(config.lpszProxy), scheme);
  }
  return "";
}

}  // namespace platform
