// Rebuilding a downloaded file from the form it came in
// (protocol/file_forms.h), as its bytes arrive. Neither decoder ever puts
// a byte past the file's listed size: output that would pass it ends the
// download there. Whatever they rebuild is checked afterwards exactly as a
// whole file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

struct ZSTD_DCtx_s;

enum class FileForm { kWhole, kZstd, kPatch, kUnknown };

// The form a reply's X-Jov-Form names ("" from an older server: whole).
FileForm FormOfReply(std::string_view field);

class FrameDecoder {
 public:
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  ~FrameDecoder();

  // The compressed form of a file of `size` bytes: its pieces go to the
  // sink Feed is given, through a buffer of its own.
  static std::unique_ptr<FrameDecoder> Compressed(std::uint64_t size);
  // A patch: rebuilds the file of `size` bytes into `output` (the file's
  // temporary, mapped at that size) from `base` (the card's file, mapped).
  static std::unique_ptr<FrameDecoder> Patch(const unsigned char* base, std::uint64_t baseSize, char* output,
                                             std::uint64_t size);

  // Takes the next bytes of the frame. For the compressed form each piece
  // of output goes to `sink` (false from it ends the decoding); a patch's
  // output is in `output`, up to Produced(). False when the frame is bad,
  // would pass the size, or goes on after its end, or when a patch's base
  // or output could no longer be read or written where they are mapped
  // (the card pulled out, the base cut short).
  bool Feed(const char* data, std::size_t size, const std::function<bool(const char*, std::size_t)>& sink);
  // The frame ended: nothing more is to come.
  bool Finished() const { return finished_; }
  std::uint64_t Produced() const { return produced_; }

 private:
  FrameDecoder(ZSTD_DCtx_s* context, char* output, std::uint64_t size);

  ZSTD_DCtx_s* context_;
  char* output_;  // a patch's mapped output; null: the compressed form's buffer
  std::uint64_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferSize_ = 0;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
  bool pageFault_ = false;  // the mapped base or output could not be read or written
};
