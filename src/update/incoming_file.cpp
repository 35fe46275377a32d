#include "update/incoming_file.h"

#include <cstring>

#include "job/progress.h"
#include "protocol/replies.h"
#include "update/create_folders.h"

namespace {

// How often a download in progress shows its bytes: smooth to the eye,
// negligible beside the transfer.
constexpr auto kBytePostInterval = std::chrono::milliseconds(100);

}  // namespace

IncomingFile::IncomingFile(const UpdateJob& job, const UpdateListEntry& entry, std::u16string widePath,
                           std::string cardPath, StaleTemporarySweep& sweep, std::int64_t bytesBefore)
    : job_(job), expectedSize_(entry.size), widePath_(std::move(widePath)), file_(cardPath),
      cardPath_(std::move(cardPath)), sweep_(sweep), bytesBefore_(bytesBefore) {}

bool IncomingFile::Take(const char* data, std::size_t size) {
  replyBytes_ += size;
  while (prefix_.size() < kFileReplyPrefix.size() && size > 0) {
    prefix_ += *data++;
    --size;
  }
  // Only a file reply is written; any other is counted, for its message.
  if (size == 0 || !IsFileReply()) return true;
  if (!started_ && !Start()) return false;
  if (size > expectedSize_ - contentBytes_) return Stopped(Stop::kTooLong);
  if (!file_.Write(data, size)) return Stopped(Stop::kNotWritten);
  digest_.Feed(data, size);
  contentBytes_ += size;
  ShowBytes();
  return true;
}

bool IncomingFile::IsFileReply() const { return prefix_ == kFileReplyPrefix; }

bool IncomingFile::MatchesEntry(const UpdateListEntry& entry) {
  if (contentBytes_ != entry.size) return false;
  unsigned char received[kDigestSize];
  digest_.Finish(received);
  return std::memcmp(received, entry.digest, sizeof received) == 0;
}

bool IncomingFile::Start() {
  started_ = true;
  if (CreateParentFolders(widePath_) != 0) return Stopped(Stop::kNoFolder);
  sweep_.BeforeWritingTo(cardPath_);
  if (!file_.Begin()) return Stopped(Stop::kNoFile);
  return true;
}

// The bytes as they arrive, to the window without a hand-shake, at most
// every kBytePostInterval: a file of any size moves the bar, a tiny one
// posts nothing.
void IncomingFile::ShowBytes() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPost_ < kBytePostInterval) return;
  if (lastPost_ == std::chrono::steady_clock::time_point()) {
    lastPost_ = now;  // the first piece: the next post a whole interval on
    return;
  }
  lastPost_ = now;
  const auto share = static_cast<std::int32_t>(contentBytes_ * 1000 / expectedSize_);
  PostByteProgress(&job_, BytesReceivedAfter(), share);
}
