/*
 * Turns a content in memory into one zstd frame written to a descriptor, either on its own or
 * against a base. EncodeForm first sets up the context, from the frame flags to the prefix and the
 * pledged size, because these must stand before the first compress call; one loop then alternates
 * between compressing into a small buffer and writing it out. MappedStoreFile owns the mapping
 * behind the span its Bytes returns, so it has to outlive each use of that span.
 */
#include "server/releases/form_encoder.h"
#include "server/common/file_descriptor.h"

#define ZSTD_STATIC_LINKING_ONLY  // the stable input buffer: the mapped file is never copied
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "server/releases/content_forms.h"

namespace jov_server {

namespace {

// Compressed forms are made once per content and sent many times, but a
// release of gigabytes must be made in minutes: 12 compresses about
// 20 MB/s, within a few percent of 19 at a tenth of its time. Patches
// gain next to nothing above 9 (long-distance matching finds the moved
// blocks) and cost ten times the time at 15.
constexpr int kCompressedLevel = 12;
constexpr int kPatchLevel = 9;

struct FreeContext {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

bool Set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, std::string& error) {
  const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (!ZSTD_isError(result)) return true;
  error = std::string("zstd: ") + ZSTD_getErrorName(result);
  return false;
}

}  // namespace

std::optional<MappedStoreFile> MappedStoreFile::Open(const std::filesystem::path& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "cannot read " + path.string() + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file becomes a null pointer with size 0, which the
  // destructor does not unmap.
  void* data = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) {
    error = "cannot map " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return MappedStoreFile(static_cast<const unsigned char*>(data), size);
}

MappedStoreFile::MappedStoreFile(MappedStoreFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedStoreFile& MappedStoreFile::operator=(MappedStoreFile&& other) noexcept {
  // The swap hands this object's old mapping to `other`, whose destructor unmaps it; assigning to
  // itself changes nothing.
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

MappedStoreFile::~MappedStoreFile() {
  if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
}

EncodeResult EncodeForm(std::span<const unsigned char> target, const std::span<const unsigned char>* base, int fd,
                        std::uint64_t limit, std::uint64_t& written, std::string& error) {
  const std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) {
    error = "zstd: out of memory";
    return EncodeResult::kFailed;
  }
  ZSTD_CCtx* c = context.get();
  bool ok = Set(c, ZSTD_c_stableInBuffer, 1, error) && Set(c, ZSTD_c_contentSizeFlag, 1, error) &&
            Set(c, ZSTD_c_checksumFlag, 1, error);
  if (base != nullptr) {
    // The window reaches from the output's end back over the whole base.
    const std::uint64_t reach = std::max<std::uint64_t>(base->size() + target.size(), 1);
    // bit_width(reach - 1) is the smallest log whose power of two holds `reach`: 3000 + 5000 =
    // 8000 bytes give bit_width(7999) = 13, a window of 8192. The cap of 28 stops the window at
    // 256 MiB, however large the files.
    const int windowLog = std::clamp(static_cast<int>(std::bit_width(reach - 1)), ZSTD_WINDOWLOG_MIN, 28);
    ok = ok && Set(c, ZSTD_c_compressionLevel, kPatchLevel, error) &&
         Set(c, ZSTD_c_enableLongDistanceMatching, 1, error) && Set(c, ZSTD_c_windowLog, windowLog, error);
    if (ok) {
      // A prefix is only referenced, and serves the next frame alone: the base's bytes must stay
      // in place until the loop ends.
      const std::size_t referenced = ZSTD_CCtx_refPrefix(c, base->data(), base->size());
      if (ZSTD_isError(referenced)) {
        error = std::string("zstd: ") + ZSTD_getErrorName(referenced);
        ok = false;
      }
    }
  } else {
    ok = ok && Set(c, ZSTD_c_compressionLevel, kCompressedLevel, error) &&
         Set(c, ZSTD_c_windowLog, kCompressedWindowLog, error);
  }
  if (!ok) return EncodeResult::kFailed;
  const std::size_t pledged = ZSTD_CCtx_setPledgedSrcSize(c, target.size());
  if (ZSTD_isError(pledged)) {
    error = std::string("zstd: ") + ZSTD_getErrorName(pledged);
    return EncodeResult::kFailed;
  }

  std::vector<char> buffer(ZSTD_CStreamOutSize());
  // With a stable input buffer zstd demands the same pointer and size in each call; only `pos`
  // moves, and zstd moves it.
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  written = 0;
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      error = std::string("zstd: ") + ZSTD_getErrorName(left);
      return EncodeResult::kFailed;
    }
    written += out.pos;
    // Tested before the write, so `fd` never gets more than `limit` bytes; a frame of exactly
    // `limit` is still kept. After kNotSmaller the descriptor may hold the beginning of an
    // unfinished frame.
    if (written > limit) return EncodeResult::kNotSmaller;
    if (!WriteAll(fd, buffer.data(), out.pos)) {
      error = std::string("cannot write a form: ") + std::strerror(errno);
      return EncodeResult::kFailed;
    }
    // With ZSTD_e_end the result is what is still to be flushed, 0 once the frame's end is out.
    if (left == 0) return EncodeResult::kMade;
  }
}

}  // namespace jov_server
