#include "update/incoming_file.h"

#include <algorithm>
#include <cstring>

#include "protocol/replies.h"
#include "update/create_folders.h"

IncomingFile::IncomingFile(const UpdateListEntry& entry, std::u16string widePath, std::string cardPath,
                           StaleTemporarySweep& sweep, const std::array<std::uint8_t, 32>* signedSha256)
    : expectedSize_(entry.size), widePath_(std::move(widePath)), file_(cardPath), cardPath_(std::move(cardPath)),
      sweep_(sweep), signedSha256_(signedSha256) {}

bool IncomingFile::Take(const char* data, std::size_t size) {
  replyBytes_ += size;
  while (prefix_.size() < kFileReplyPrefix.size() && size > 0) {
    prefix_ += *data++;
    --size;
  }
  // Only a file reply is written; any other is counted, for its message.
  if (size == 0 || !IsFileReply()) return true;
  if (!started_ && !Start()) return false;
  switch (form_) {
    case FileForm::kWhole: return TakeContent(data, size, true);
    case FileForm::kZstd:
      if (decoder_->Feed(data, size, [this](const char* out, std::size_t n) { return TakeContent(out, n, true); })) {
        return true;
      }
      return stop_ == Stop::kNone ? Stopped(Stop::kBadForm) : false;
    case FileForm::kPatch: return TakePatch(data, size);
    case FileForm::kUnknown: break;
  }
  return Stopped(Stop::kBadForm);
}

bool IncomingFile::TakeContent(const char* data, std::size_t size, bool write) {
  if (size > expectedSize_ - contentBytes_) return Stopped(Stop::kTooLong);
  if (write && !file_.Write(data, size)) return Stopped(Stop::kNotWritten);
  digest_.Feed(data, size);
  if (signedSha256_ != nullptr) sha256_.Feed(data, size);
  contentBytes_ += size;
  return true;
}

// The memory of a rebuild stays small: the pages of the base and of the
// output that were touched are given back every few MiB of output. A few
// hundred bytes of a patch can stand for MiBs of output (long matches in
// the base), so the patch goes to the decoder in slices that small.
constexpr std::uint64_t kPatchPagesKept = std::uint64_t{4} << 20;
constexpr std::size_t kPatchSlice = 512;

bool IncomingFile::TakePatch(const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += kPatchSlice) {
    const bool fed = decoder_->Feed(data + at, std::min(kPatchSlice, size - at), {});
    // What the frame put into the mapping so far is the file's next bytes.
    const std::uint64_t produced = decoder_->Produced();
    if (produced > contentBytes_ &&
        !TakeContent(output_ + contentBytes_, static_cast<std::size_t>(produced - contentBytes_), false)) {
      return false;
    }
    if (produced - pagesKeptFrom_ >= kPatchPagesKept) {
      file_.ReleaseMappedPages();
      base_->ReleasePages();
      pagesKeptFrom_ = produced;
    }
    if (!fed) return Stopped(Stop::kBadForm);
  }
  return true;
}

bool IncomingFile::Install() {
  decoder_.reset();
  base_.reset();
  return file_.Commit(platform::FlushTiming::kLater);
}

bool IncomingFile::IsFileReply() const { return prefix_ == kFileReplyPrefix; }

bool IncomingFile::MatchesEntry(const UpdateListEntry& entry) {
  if (contentBytes_ != entry.size) return false;
  if (form_ != FileForm::kWhole && (decoder_ == nullptr || !decoder_->Finished())) return false;
  unsigned char received[kDigestSize];
  digest_.Finish(received);
  if (std::memcmp(received, entry.digest, sizeof received) != 0) return false;
  if (signedSha256_ == nullptr) return true;
  std::array<std::uint8_t, 32> sha256{};
  differsFromSigned_ = !sha256_.Finish(&sha256) || sha256 != *signedSha256_;
  return !differsFromSigned_;
}

bool IncomingFile::Start() {
  started_ = true;
  if (CreateParentFolders(widePath_) != 0) return Stopped(Stop::kNoFolder);
  sweep_.BeforeWritingTo(cardPath_);
  if (!file_.Begin()) return Stopped(Stop::kNoFile);
  if (form_ == FileForm::kZstd) {
    decoder_ = FrameDecoder::Compressed(expectedSize_);
  } else if (form_ == FileForm::kPatch) {
    // The card's file as it is now: had it changed since its digest was
    // sent, the rebuilt file fails its check like any wrong one.
    base_.emplace(cardPath_);
    output_ = file_.Map(expectedSize_);
    decoder_ = FrameDecoder::Patch(base_->Data(), base_->Size(), output_, expectedSize_);
  }
  if (form_ != FileForm::kWhole && decoder_ == nullptr) return Stopped(Stop::kBadForm);
  return true;
}

std::int32_t IncomingFile::ShareReceived() const {
  if (expectedSize_ == 0) return 0;
  return static_cast<std::int32_t>(contentBytes_ * 1000 / expectedSize_);
}
