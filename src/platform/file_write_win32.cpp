/*
 * Replaces a file through a temporary beside it, using Win32 handles. Begin creates the temporary,
 * Write or Map fills it, and Commit unmaps, flushes, closes and then moves it over the target;
 * Abandon discards whatever is still pending. FileReplacement's methods report failure through
 * errno, so a Win32 error is translated before another call can replace it. Paths are held as
 * UTF-8 and widened for the system calls.
 */
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/file_write.h"
#include "platform/temporary_name.h"
#include "seams/seams.h"
#include "platform/win32_text.h"
#include "text/utf.h"

namespace platform {

namespace {

// Both separators count, and the last one is kept: "a\b/c.txt" gives "a\b/".
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The error number a caller shows for the last failed Windows call.
int ErrorNumberOfLastError() {
  // Errors not listed here become EIO, so a caller can tell apart only a full disk, refused access
  // and a missing path.
  switch (GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    default: return EIO;
  }
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large buffers go out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr)) return false;
    if (written == 0) {
      // The call itself succeeded, so the last error would otherwise be a stale one.
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool Flush(HANDLE file) {
  if (seams::FlushesMadeToFail()) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return FlushFileBuffers(file) != 0;
}

}  // namespace

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {}

FileReplacement::~FileReplacement() { Abandon(); }

namespace {
// The handle is stored as an integer; -1 is the same value as INVALID_HANDLE_VALUE and marks that
// no file is open.
HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

bool FileReplacement::Begin() {
  const std::wstring folder = FolderOf(WideOfUtf8(path_));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewTemporaryName(GetCurrentProcessId());
    const std::wstring temporary = folder + WideOfUtf8(name);
    const HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);  // readable too: a mapping for writing needs it
    if (file != INVALID_HANDLE_VALUE) {
      // Set only once the file exists, so that Abandon never deletes a file this object did not
      // create.
      temporary_ = Utf16ToUtf8(U16Of(temporary));
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return true;
    }
    // Only a name already taken leads to another attempt, with a new name; other errors end the
    // search.
    if (GetLastError() != ERROR_FILE_EXISTS) {
      errno = ErrorNumberOfLastError();
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool FileReplacement::Write(const char* data, std::size_t size) {
  if (handle_ == -1) {
    errno = EBADF;
    return false;
  }
  if (WriteAll(HandleOf(handle_), data, size)) return true;
  errno = ErrorNumberOfLastError();
  return false;
}

char* FileReplacement::Map(std::uint64_t size) {
  if (handle_ == -1 || mapped_ != nullptr || size == 0 || size > SIZE_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  const HANDLE file = HandleOf(handle_);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // The file's room is taken here: a full card fails now, not in a write
  // to the mapping.
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    errno = ErrorNumberOfLastError();
    return nullptr;
  }
  // A maximum size of 0, 0 means the file's current length, which was set just above.
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) {
    errno = ErrorNumberOfLastError();
    return nullptr;
  }
  void* data = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  if (data == nullptr) {
    // Translated before CloseHandle, which could change the last error.
    errno = ErrorNumberOfLastError();
    CloseHandle(mapping);
    return nullptr;
  }
  mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  mapped_ = static_cast<char*>(data);
  mappedSize_ = size;
  return mapped_;
}

void FileReplacement::ReleaseMappedPages() {
  // Pages not locked in: the working set trims them when memory is short.
  if (mapped_ != nullptr) VirtualUnlock(mapped_, static_cast<SIZE_T>(mappedSize_));
}

void FileReplacement::Unmap() {
  if (mapped_ != nullptr) {
    // Hands the view's changed pages to the file, a length of 0 meaning up to the end of the
    // mapping. It does not wait for the disk; the Flush in Commit does that.
    FlushViewOfFile(mapped_, 0);
    UnmapViewOfFile(mapped_);
  }
  if (mapping_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  mapped_ = nullptr;
  mappedSize_ = 0;
  mapping_ = 0;
}

bool FileReplacement::Commit(FlushTiming) {
  if (handle_ == -1) {
    errno = EBADF;
    return false;
  }
  // The mapped bytes are the file's already: they are flushed with it.
  Unmap();
  const HANDLE file = HandleOf(handle_);
  // Cleared first, so that a later Abandon does not close the handle again.
  handle_ = -1;
  const std::wstring temporary = WideOfUtf8(temporary_);
  // A whole volume can be flushed only with administrator rights, so every
  // file reaches the card before it takes its name.
  bool ok = Flush(file);
  int savedError = ok ? 0 : ErrorNumberOfLastError();
  // The file was opened without sharing, so it must be closed before it can be moved or deleted.
  if (!CloseHandle(file) && ok) {
    ok = false;
    savedError = ErrorNumberOfLastError();
  }
  // The write-through flag makes the call return only after the move has reached the disk, so no
  // separate flush of the folder follows.
  if (ok && !MoveFileExW(temporary.c_str(), WideOfUtf8(path_).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    savedError = ErrorNumberOfLastError();
  }
  if (!ok) DeleteFileW(temporary.c_str());
  temporary_.clear();
  if (!ok) errno = savedError;
  return ok;
}

// The view and the handle go before the deletion, which would fail while the unshared file is
// open. errno is restored for a caller that reads it after the destructor.
void FileReplacement::Abandon() {
  const int savedError = errno;
  Unmap();
  if (handle_ != -1) CloseHandle(HandleOf(handle_));
  handle_ = -1;
  if (!temporary_.empty()) DeleteFileW(WideOfUtf8(temporary_).c_str());
  temporary_.clear();
  errno = savedError;
}

bool FlushWritesUnder(const std::string&) {
  // Each file was flushed before its rename.
  return !seams::FlushesMadeToFail();
}

void RemoveStaleTemporaries(const std::string& folder) {
  const bool isRoot = folder.empty() || folder == ".";
  std::wstring prefix = isRoot ? std::wstring() : WideOfUtf8(folder);
  // "card" becomes "card\" so that the pattern and the found names can be appended; an empty
  // prefix stays empty and means the current directory.
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  // A folder that is a link or junction is not the card's.
  if (!isRoot) {
    const DWORD attributes = GetFileAttributesW(WideOfUtf8(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return;
  }
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((prefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const DWORD notAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    // In a do-while loop, continue goes to the condition, so the next entry is still fetched.
    if ((found.dwFileAttributes & notAFile) != 0) continue;
    if (!IsToolTemporaryName(Utf16ToUtf8(U16Of(found.cFileName)), isRoot)) continue;
    DeleteFileW((prefix + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace platform
