/*
 * Builds the addresses and parameter texts for requests to the update server. The serial, password
 * and folder values pass through FormEncode, while the fixed names, the client version and numbers
 * are joined as they are. Nothing is kept between calls.
 */
#include "net/server_requests.h"

#include "net/server_base.h"
#include "seams/seams.h"
#include "text/utf.h"

namespace {

// Widens byte by byte, which is right only for ASCII.
std::u16string Ascii(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::string ServerUrl(std::string_view path) {
  std::string base = kUpdateServerBase;
  // base is a copy, so an override changes this call's result and leaves kUpdateServerBase alone.
  seams::ServerBaseOverride(&base);
  return base + std::string(path);
}

std::u16string ServerUrlWide(std::string_view path) { return Utf8ToUtf16(ServerUrl(path)); }

std::u16string FormEncode(std::u16string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string out;
  // Works on UTF-8 bytes: U+00E9 is C3 A9 and becomes %C3%A9; a space gives %20, not a plus sign.
  for (const char byte : Utf16ToUtf8(value)) {
    const auto c = static_cast<unsigned char>(byte);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back(u'%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::u16string UpdateCheckParameters(std::u16string_view serial, std::u16string_view password, bool notify,
                                     bool batch) {
  std::u16string text = u"serial=" + FormEncode(serial) + u"&pwd=" + FormEncode(password);
  if (notify) text += u"&notify=1";
  if (batch) text += u"&batch=1";
  text += u"&clientversion=" + Ascii(kClientVersion);
  return text;
}

std::u16string GetFileParameters(int index) { return u"f=" + Ascii(std::to_string(index)); }

std::u16string LogFolderParameters(std::u16string_view folderValue) { return u"dir=" + FormEncode(folderValue); }

std::u16string ManualQueryParameters(std::u16string_view serial, std::u16string_view password) {
  return u"serial=" + FormEncode(serial) + u"&pwd=" + FormEncode(password);
}
