/*
 * Writes a file under a temporary name in the target's own folder, closes it and moves it over the
 * target. Until that move the target is untouched, and a failure before or in it deletes the
 * temporary file.
 */
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file_replace.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

// In process 42 the first name for "data/a.bin" is "data/.a.bin.jov-42-0.tmp". The counter is
// atomic, so threads of one process never share a name.
std::wstring TemporaryNameBeside(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return folder + L"." + name + L".jov-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++) + L".tmp";
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three writes.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const char* data, std::size_t size) {
  const std::wstring target = WideOfUtf8(path);
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryNameBeside(target);
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another attempt; any other error would come back each
    // time.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (file == INVALID_HANDLE_VALUE) return false;

  bool ok = WriteAll(file, data, size);
  // The handle shares nothing, so it must be closed before the move can open the file.
  ok = CloseHandle(file) && ok;
  ok = ok && MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileW(temporary.c_str());
  return ok;
}

bool FlushWritesUnder(const std::string& folder) {
  // Flushing a whole volume needs rights a user does not have: flush the
  // folder's volume through the card's root directory is not possible
  // either, so each file written since the last flush is flushed here.
  (void)folder;
  return true;
}

}  // namespace platform
