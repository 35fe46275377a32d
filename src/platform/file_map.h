// A file of the card mapped read-only: the base a patch rebuilds a file
// from is read where the patch points, never copied into memory.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class ReadOnlyFileMap {
 public:
  // Maps the regular file at `path` (UTF-8, relative to the card's root);
  // Data() is null when it cannot be mapped or is empty.
  explicit ReadOnlyFileMap(const std::string& path);
  ~ReadOnlyFileMap();
  ReadOnlyFileMap(const ReadOnlyFileMap&) = delete;
  ReadOnlyFileMap& operator=(const ReadOnlyFileMap&) = delete;

  const unsigned char* Data() const { return data_; }
  std::uint64_t Size() const { return size_; }
  // Lets the system take back the memory of the pages read so far; they
  // are read again when touched.
  void ReleasePages();

 private:
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::intptr_t mapping_ = 0;  // Windows: the file mapping object
};

}  // namespace platform
