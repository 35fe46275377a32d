// The system's proxy settings as the Windows settings dialog stores them
// (the Internet Settings connection blob), read back through WinHTTP.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_proxy.h"

namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
constexpr DWORD kDirect = 1;
constexpr DWORD kProxy = 2;

void AppendDword(std::vector<BYTE>& blob, DWORD value) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);
  blob.insert(blob.end(), bytes, bytes + sizeof value);
}

void AppendText(std::vector<BYTE>& blob, const std::string& text) {
  AppendDword(blob, static_cast<DWORD>(text.size()));
  blob.insert(blob.end(), text.begin(), text.end());
}

// The blob: a version, a change counter, the flags, then the proxy list,
// the bypass list and the configuration script's address, each with its
// length, and room the dialog leaves at the end.
std::vector<BYTE> SettingsBlob(DWORD flags, const std::string& proxy, const std::string& bypass) {
  std::vector<BYTE> blob;
  AppendDword(blob, 0x46);
  AppendDword(blob, 1);
  AppendDword(blob, flags);
  AppendText(blob, proxy);
  AppendText(blob, bypass);
  AppendText(blob, "");
  blob.resize(blob.size() + 32, 0);
  return blob;
}

// Sets the blob for the test and puts back what was there.
class ProxySettings {
 public:
  ProxySettings() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    had_ = RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    saved_.resize(size);
    if (had_) RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_.data(), &size);
  }
  ~ProxySettings() {
    if (had_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  void Set(const std::vector<BYTE>& blob) {
    ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())), ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  std::vector<BYTE> saved_;
};

TEST(SystemProxyTest, TheProxySetByHandWithItsBypassList) {
  ProxySettings settings;
  settings.Set(SettingsBlob(kDirect | kProxy, "proxy.corp:3128", "*.corp;<local>"));
  EXPECT_EQ(platform::SystemProxyFor("http://update.example.com/script/update.php"), "http://proxy.corp:3128");
  EXPECT_EQ(platform::SystemProxyFor("https://update.example.com:8443/x"), "http://proxy.corp:3128");
  EXPECT_EQ(platform::SystemProxyFor("http://files.corp/m.pdf"), "");
  EXPECT_EQ(platform::SystemProxyFor("http://intranet/m.pdf"), "");

  settings.Set(SettingsBlob(kDirect | kProxy, "http=web.corp:80;https=secure.corp:8080", ""));
  EXPECT_EQ(platform::SystemProxyFor("https://update.example.com/x"), "http://secure.corp:8080");

  settings.Set(SettingsBlob(kDirect, "", ""));
  EXPECT_EQ(platform::SystemProxyFor("http://update.example.com/x"), "");
}

}  // namespace
