#include "update/credentials.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/data_protection.h"
#include "platform/file_write.h"
#include "text/utf.h"

namespace {

constexpr std::string_view kSerialKey = "serial=";
constexpr std::string_view kProtectedKey = "pass_protected=";
constexpr std::string_view kClearKey = "pass=";

constexpr std::size_t kSerialBytes = 9;        // of UTF-8 after "serial="
constexpr std::size_t kClearLineBytes = 99;    // of a clear-text line, LF included
constexpr std::size_t kPasswordCapacity = 20;  // wide characters, NUL included

// One whole line with its LF, a CR LF pair read as a single LF (so LF,
// CR LF and CR CR LF lines all end alike after trimming), and like any text
// ending at a NUL. False at the end of the file.
bool ReadLine(std::istream& in, std::string* line) {
  line->clear();
  if (!std::getline(in, *line)) return false;
  if (!in.eof()) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    line->push_back('\n');
  }
  if (const auto nul = line->find('\0'); nul != std::string::npos) line->resize(nul);
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Removes the last character twice, each time only if it is CR or LF.
void TrimLineEndTwice(std::string* text) {
  for (int i = 0; i < 2; ++i) {
    if (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
  }
}

bool DecodeBase64(std::string_view text, std::string* bytes) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  bytes->assign(reinterpret_cast<const char*>(out.data()), length);
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the NUL
  return text;
}

bool ReadProtectedPassword(std::string_view line, std::u16string* password) {
  std::string_view text = line.substr(kProtectedKey.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string blob;
  std::string plain;
  if (!DecodeBase64(text, &blob) || !platform::UnprotectData(blob, &plain)) return false;
  *password = Utf8ToUtf16(plain);
  return true;
}

}  // namespace

bool ReadCredentialsFile(std::u16string* serial, std::u16string* password) {
  std::ifstream in(Utf16ToUtf8(kCredentialsFileName), std::ios::binary);
  if (!in) return false;

  std::string line;
  if (ReadLine(in, &line) && StartsWith(line, kSerialKey)) {
    std::string value = line.substr(kSerialKey.size(), kSerialBytes);
    TrimLineEndTwice(&value);
    *serial = Utf8ToUtf16(value);
  }

  // The second line, whatever the first one held.
  if (!ReadLine(in, &line)) return true;
  if (StartsWith(line, kProtectedKey)) {
    ReadProtectedPassword(line, password);  // on failure the user types it
  } else if (StartsWith(line, kClearKey)) {
    if (line.size() > kClearLineBytes) line.resize(kClearLineBytes);
    std::string value = line.substr(kClearKey.size());
    TrimLineEndTwice(&value);
    *password = Utf8ToUtf16Bounded(value, kPasswordCapacity);
  }
  return true;
}

void SaveCredentials(std::u16string_view serial, std::u16string_view password) {
  std::string content = std::string(kSerialKey) + Utf16ToUtf8(serial) + "\r\n";
  std::string blob;
  if (platform::ProtectData(Utf16ToUtf8(password), &blob)) {
    content += std::string(kProtectedKey) + EncodeBase64(blob) + "\r\n";
  }

  // Written beside the old file and swapped in only when complete, so that
  // a full or pulled card never loses the stored login.
  platform::WriteFileReplacing(Utf16ToUtf8(kCredentialsFileName), content.data(), content.size(),
                               platform::FlushTiming::kBeforeRename);
}
