/*
 * Carries out the folder and file operations on the wide Win32 calls, converting between the two
 * 16-bit text types at each border. The current directory belongs to the whole process, so
 * ChangeFolder affects what later calls list, delete or complete. Test seams can refuse a change
 * or removal before the system is asked, and are handed each finished listing.
 */
#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <vector>

#include "platform/file_system.h"
#include "seams/seams.h"
#include "platform/win32_text.h"

namespace {

// Both separators count, so "data\old/" gives "old".
std::u16string_view LastComponent(std::u16string_view path) {
  while (path.size() > 1 && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  const auto slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool RemovalMadeToFail(std::u16string_view path) {
  return seams::RemovalMadeToFail(LastComponent(path));
}

}  // namespace

namespace platform {

bool CurrentFolder(std::size_t capacity, std::u16string* path) {
  // Zero or an oversized capacity becomes 32768 units, about the longest path Windows handles,
  // which also bounds the buffer.
  if (capacity == 0 || capacity > 32768) capacity = 32768;
  std::vector<wchar_t> buffer(capacity, L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(capacity), buffer.data());
  // A result of capacity or more is the size it would need: nothing written.
  if (length == 0 || length >= capacity) return false;
  *path = U16Of(std::wstring_view(buffer.data(), length));
  return true;
}

bool ChangeFolder(std::u16string_view path) {
  if (path.empty() || seams::ChangeMadeToFail(path)) return false;
  return SetCurrentDirectoryW(WideOf(path).c_str()) != 0;
}

bool FullPathOf(std::u16string_view name, std::size_t capacity, std::u16string* path) {
  if (capacity == 0 || capacity > 32768) capacity = 32768;
  std::vector<wchar_t> buffer(capacity, L'\0');
  const DWORD length = GetFullPathNameW(WideOf(name).c_str(), static_cast<DWORD>(capacity), buffer.data(), nullptr);
  // On success the length leaves out the NUL, so a result that fits is always below the capacity;
  // with 260, the longest is 259.
  if (length == 0 || length >= capacity) return false;
  *path = U16Of(std::wstring_view(buffer.data(), length));
  return true;
}

bool ListCurrentFolder(std::u16string_view pattern, std::vector<FolderEntry>* entries) {
  entries->clear();
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(WideOf(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No match at all is an empty folder, not a failure.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  // FindFirstFileW has already filled in the first entry, so it is stored before the next is asked
  // for.
  do {
    FolderEntry item;
    item.name = U16Of(found.cFileName);
    const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    item.isSymbolicLink = reparse;
    // A junction carries both the directory and the reparse attribute; counting it as a link keeps
    // a caller that descends into directories from leaving the tree through it.
    item.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !reparse;
    entries->push_back(std::move(item));
  } while (FindNextFileW(search, &found));
  // A search handle is closed by FindClose, not CloseHandle.
  FindClose(search);
  seams::ReorderListing(entries);
  return true;
}

bool DeleteFileAt(std::u16string_view path) {
  if (path.empty() || RemovalMadeToFail(path)) return false;
  return DeleteFileW(WideOf(path).c_str()) != 0;
}

bool RemoveFolder(std::u16string_view path) {
  if (path.empty() || RemovalMadeToFail(path)) return false;
  // Fails on a folder that still has entries, so the caller must empty it first.
  return RemoveDirectoryW(WideOf(path).c_str()) != 0;
}

}  // namespace platform
