// DPAPI: the blob can be turned back only by the same user (on the same
// computer, or wherever the user's roaming profile goes).

#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>

#include "platform/data_protection.h"

namespace platform {

namespace {

bool Transform(std::string_view in, std::string* out, bool protect) {
  static BYTE kNothing = 0;  // an empty text may have no storage
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  in.empty() ? &kNothing : reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  const BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)
                          : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) return false;
  out->assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return true;
}

}  // namespace

bool ProtectData(std::string_view data, std::string* blob) {
  if (data.size() > 0x7FFFFFFF) return false;
  return Transform(data, blob, true);
}

bool UnprotectData(std::string_view blob, std::string* data) {
  if (blob.empty() || blob.size() > 0x7FFFFFFF) return false;
  return Transform(blob, data, false);
}

}  // namespace platform
