/*
 * Carries out the folder and file operations on POSIX calls, turning wide paths into UTF-8 on the
 * way in and results back on the way out. Relative names depend on the current directory, which
 * belongs to the whole process, so ChangeFolder affects what later calls list, delete or complete.
 * Test seams are asked before a change or removal and are handed each finished listing.
 */
#include "platform/file_system.h"
#include "seams/seams.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "text/utf.h"

namespace {

// Trailing slashes are dropped first, so "a/b//" gives "b"; "/" alone gives an empty name.
std::u16string_view LastComponent(std::u16string_view path) {
  while (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
  const auto slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool RemovalMadeToFail(std::u16string_view path) {
  return seams::RemovalMadeToFail(LastComponent(path));
}

// getcwd without a fixed limit; empty when it cannot be read.
std::string ReadCurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Cuts the buffer back to the text before its NUL.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // Only ERANGE means the buffer was too small. It doubles from 256 bytes, and the last size
    // tried is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool StoreIfFits(std::string_view utf8, std::size_t capacity, std::u16string* path) {
  std::u16string wide = Utf8ToUtf16(utf8);
  // The capacity counts the closing NUL: with 260, a path of 259 units fits and one of 260 does
  // not. An empty text, as from a failed ReadCurrentFolder, is refused here too.
  if (wide.empty() || wide.size() >= capacity) return false;
  *path = std::move(wide);
  return true;
}

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  // Windows' "*.*" names every file, with or without a dot.
  if (pattern == "*" || pattern == "*.*") return true;
  // FNM_PERIOD lets a leading dot match only a dot in the pattern, so "*.txt" passes over ".txt".
  return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

}  // namespace

namespace platform {

bool CurrentFolder(std::size_t capacity, std::u16string* path) {
  return StoreIfFits(ReadCurrentFolder(), capacity, path);
}

bool ChangeFolder(std::u16string_view path) {
  if (path.empty() || seams::ChangeMadeToFail(path)) return false;
  return chdir(Utf16ToUtf8(path).c_str()) == 0;
}

bool FullPathOf(std::u16string_view name, std::size_t capacity, std::u16string* path) {
  const std::string utf8 = Utf16ToUtf8(name);
  // An absolute name needs no current directory, so it works even when that cannot be read.
  if (!utf8.empty() && utf8.front() == '/') return StoreIfFits(utf8, capacity, path);
  std::string full = ReadCurrentFolder();
  if (full.empty()) return false;
  // The root already ends in a slash: "tool" becomes "/tool" there, and "/card/tool" in "/card".
  if (full.back() != '/') full += '/';
  full += utf8;
  return StoreIfFits(full, capacity, path);
}

bool ListCurrentFolder(std::u16string_view pattern, std::vector<FolderEntry>* entries) {
  entries->clear();
  DIR* folder = opendir(".");
  if (folder == nullptr) return false;
  const std::string utf8Pattern = Utf16ToUtf8(pattern);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!MatchesPattern(name, utf8Pattern)) continue;
    FolderEntry item;
    item.name = Utf8ToUtf16(name);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type to a stat of the entry itself.
      struct stat info {};
      if (fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // The stat does not follow links, so a link to a folder counts as a link. If it fails, the
        // type stays unknown and both flags are false.
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
    }
    item.isDirectory = type == DT_DIR;
    item.isSymbolicLink = type == DT_LNK;
    entries->push_back(std::move(item));
  }
  closedir(folder);
  seams::ReorderListing(entries);
  return true;
}

bool DeleteFileAt(std::u16string_view path) {
  if (path.empty() || RemovalMadeToFail(path)) return false;
  return unlink(Utf16ToUtf8(path).c_str()) == 0;
}

bool RemoveFolder(std::u16string_view path) {
  if (path.empty() || RemovalMadeToFail(path)) return false;
  // rmdir refuses a folder that still has entries, so the caller must empty it first.
  return rmdir(Utf16ToUtf8(path).c_str()) == 0;
}

}  // namespace platform
