#include "update/form_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer: a patch needs no window of its own
#include <zstd.h>

#include <algorithm>
#include <bit>

#include "platform/mapped_access.h"
#include "protocol/file_forms.h"

FileForm FormOfReply(std::string_view field) {
  if (field.empty() || field == kFormWhole) return FileForm::kWhole;
  if (field == kFormZstd) return FileForm::kZstd;
  if (field == kFormPatch) return FileForm::kPatch;
  return FileForm::kUnknown;
}

namespace {

// One step of a patch's decoding, run where a fault on the mapped base or
// output (the card pulled out, the base cut short) ends the step.
struct PatchStep {
  ZSTD_DCtx* context;
  ZSTD_outBuffer* out;
  ZSTD_inBuffer* in;
  std::size_t left = 0;

  static void Run(void* step) {
    auto* self = static_cast<PatchStep*>(step);
    self->left = ZSTD_decompressStream(self->context, self->out, self->in);
  }
};

}  // namespace

FrameDecoder::FrameDecoder(ZSTD_DCtx* context, char* output, std::uint64_t size)
    : context_(context), output_(output), size_(size) {}

FrameDecoder::~FrameDecoder() { ZSTD_freeDCtx(context_); }

std::unique_ptr<FrameDecoder> FrameDecoder::Compressed(std::uint64_t size) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return nullptr;
  std::unique_ptr<FrameDecoder> decoder(new FrameDecoder(context, nullptr, size));
  // A larger window would be a buffer that large per download.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kCompressedWindowLog))) return nullptr;
  decoder->bufferSize_ = ZSTD_DStreamOutSize();
  decoder->buffer_.reset(new (std::nothrow) char[decoder->bufferSize_]);
  if (!decoder->buffer_) return nullptr;
  return decoder;
}

std::unique_ptr<FrameDecoder> FrameDecoder::Patch(const unsigned char* base, std::uint64_t baseSize, char* output,
                                                  std::uint64_t size) {
  if (base == nullptr || output == nullptr || baseSize > kMaxPatchedFileBytes || size > kMaxPatchedFileBytes) {
    return nullptr;
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return nullptr;
  std::unique_ptr<FrameDecoder> decoder(new FrameDecoder(context, output, size));
  // The window reaches over the base and the file; it costs no memory:
  // the decoder reads both where they are mapped.
  const int windowLog = std::clamp(static_cast<int>(std::bit_width(baseSize + size)), ZSTD_WINDOWLOG_MIN, 29);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context, base, static_cast<std::size_t>(baseSize)))) {
    return nullptr;
  }
  return decoder;
}

bool FrameDecoder::Feed(const char* data, std::size_t size,
                        const std::function<bool(const char*, std::size_t)>& sink) {
  ZSTD_inBuffer in{data, size, 0};
  bool outputHeld = false;  // the decoder filled the buffer and may hold more
  while (in.pos < in.size || outputHeld) {
    // One frame only: bytes after its end are no part of the file.
    if (finished_) return false;
    std::size_t left = 0;
    if (output_ != nullptr) {
      // The same buffer every time (a stable one), filled up to the size:
      // a frame that would pass it fails there.
      ZSTD_outBuffer out{output_, static_cast<std::size_t>(size_), static_cast<std::size_t>(produced_)};
      PatchStep step{context_, &out, &in};
      // A step cut short leaves the decoder's state half made: it takes
      // nothing more.
      if (pageFault_ || !platform::GuardMappedAccess(&PatchStep::Run, &step)) {
        pageFault_ = true;
        return false;
      }
      left = step.left;
      if (ZSTD_isError(left)) return false;
      produced_ = out.pos;
    } else {
      ZSTD_outBuffer out{buffer_.get(), bufferSize_, 0};
      left = ZSTD_decompressStream(context_, &out, &in);
      if (ZSTD_isError(left) || out.pos > size_ - produced_) return false;
      produced_ += out.pos;
      if (out.pos > 0 && !sink(buffer_.get(), out.pos)) return false;
      outputHeld = out.pos == out.size;
    }
    if (left == 0) {
      finished_ = true;
      outputHeld = false;
    }
  }
  return true;
}
