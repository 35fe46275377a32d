#include "update/incoming_file.h"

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
  if (size > expectedSize_ - contentBytes_) return Stopped(Stop::kTooLong);
  if (!file_.Write(data, size)) return Stopped(Stop::kNotWritten);
  digest_.Feed(data, size);
  if (signedSha256_ != nullptr) sha256_.Feed(data, size);
  contentBytes_ += size;
  return true;
}

bool IncomingFile::IsFileReply() const { return prefix_ == kFileReplyPrefix; }

bool IncomingFile::MatchesEntry(const UpdateListEntry& entry) {
  if (contentBytes_ != entry.size) return false;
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
  return true;
}

std::int32_t IncomingFile::ShareReceived() const {
  if (expectedSize_ == 0) return 0;
  return static_cast<std::int32_t>(contentBytes_ * 1000 / expectedSize_);
}
