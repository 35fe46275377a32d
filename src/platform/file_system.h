// File and folder operations of the platform: the current directory, full
// path names, folder listings, deleting files and removing folders. Paths
// are wide texts; on Linux they are UTF-8 underneath.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The current directory as a full path, as GetCurrentDirectoryW into a
// buffer of `capacity` wide characters (NUL included). False, and `path`
// untouched, when it cannot be read or does not fit: a cut path would name
// another folder.
bool CurrentFolder(std::size_t capacity, std::u16string* path);

// Makes `path` the current directory. False when it is no folder.
bool ChangeFolder(std::u16string_view path);

// Full path of `name` taken relative to the current directory, as
// GetFullPathNameW: no file needs to exist. False when the current
// directory cannot be read or the result does not fit `capacity`.
bool FullPathOf(std::u16string_view name, std::size_t capacity, std::u16string* path);

struct FolderEntry {
  std::u16string name;
  bool isDirectory = false;     // a real folder, never a link to one
  bool isSymbolicLink = false;  // a link, whatever it points at
};

// The entries of the current directory whose names match `pattern`, in the
// order the system returns them, "." and ".." included. "*" and "*.*" match
// every name, as on Windows. False when the listing cannot be started.
bool ListCurrentFolder(std::u16string_view pattern, std::vector<FolderEntry>* entries);

// Deletes the file `path` (a link itself, never its target). False on failure.
bool DeleteFileAt(std::u16string_view path);

// Removes the empty folder `path`. False on failure.
bool RemoveFolder(std::u16string_view path);

}  // namespace platform
