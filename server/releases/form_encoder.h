// Writing a content's zstd frame: its compressed form, or a patch that
// rebuilds it from a base (the base referenced as the frame's prefix, as
// `zstd --patch-from` does, with long-distance matching and a window that
// covers base and target). Both inputs are mapped, never copied; the frame
// goes out in pieces, so memory stays the encoder's tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace jov_server {

// A store file mapped read-only.
class MappedStoreFile {
 public:
  static std::optional<MappedStoreFile> Open(const std::filesystem::path& path, std::string& error);
  MappedStoreFile(MappedStoreFile&& other) noexcept;
  MappedStoreFile& operator=(MappedStoreFile&& other) noexcept;
  MappedStoreFile(const MappedStoreFile&) = delete;
  MappedStoreFile& operator=(const MappedStoreFile&) = delete;
  ~MappedStoreFile();

  std::span<const unsigned char> Bytes() const { return {data_, size_}; }

 private:
  MappedStoreFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  const unsigned char* data_;
  std::size_t size_;
};

enum class EncodeResult { kMade, kNotSmaller, kFailed };

// Writes the frame of `target` to `fd`, a patch when `base` is given.
// Gives up with kNotSmaller as soon as the frame passes `limit` bytes;
// `written` is the frame's size when made.
EncodeResult EncodeForm(std::span<const unsigned char> target, const std::span<const unsigned char>* base, int fd,
                        std::uint64_t limit, std::uint64_t& written, std::string& error);

}  // namespace jov_server
