#include "update/download_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "job/job_message.h"
#include "job/progress.h"
#include "logupload/log_upload.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "platform/file_system.h"
#include "platform/free_space.h"
#include "platform/sleep.h"
#include "platform/file_write.h"
#include "protocol/replies.h"
#include "text/byte_size.h"
#include "text/text_format.h"
#include "text/utf.h"
#include "update/card_path.h"
#include "update/create_folders.h"
#include "update/credentials.h"
#include "update/file_digest.h"
#include "update/update_list.h"

namespace {

// Wide characters of the card's root as the current directory, NUL included.
constexpr std::size_t kFolderCapacity = 1024;

// A download cut by the network is tried this often in all, waiting
// kRetryWaitMs, then twice and four times as long between the tries.
constexpr int kDownloadTries = 4;
constexpr int kRetryWaitMs = 500;

// Failures of the link rather than of the server or the card: a reset, a
// cut or stalled transfer, a connection that could not be made again.
bool IsDroppedLink(CURLcode result) {
  switch (result) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
      return true;
    default:
      return false;
  }
}

// What the login file takes at most (serial, protected password, names).
constexpr std::uint64_t kCredentialsRoom = 4096;

// How often a download in progress shows its bytes: smooth to the eye,
// negligible beside the transfer.
constexpr auto kBytePostInterval = std::chrono::milliseconds(100);

// Sends the device's logs through the update's own conversation, so the
// upload carries the update check's cookies. The walk changes the current
// directory and goes back; false when the card's root could not be made
// current again: every path of the update would then name another folder.
bool UploadDeviceLogs(const UpdateJob& job, CHttpTransfer& mainTransfer) {
  std::u16string cardRoot;
  if (!platform::CurrentFolder(kFolderCapacity, &cardRoot)) return false;
  g_logTransfer = &mainTransfer;
  g_logUploadFailed = 0;
  UploadLogFolder(LogFolderFor(job.exePath), u"*.*");
  g_logTransfer = nullptr;

  std::u16string now;
  if (platform::CurrentFolder(kFolderCapacity, &now) && now == cardRoot) return true;
  return platform::ChangeFolder(cardRoot);
}

// Removes what an interrupted run left in each folder this run writes to,
// once per folder and before the first file goes there.
class StaleTemporarySweep {
 public:
  void BeforeWritingTo(const std::string& cardPath) {
    const std::size_t slash = cardPath.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string(".") : cardPath.substr(0, slash);
    if (swept_.insert(folder).second) platform::RemoveStaleTemporaries(folder);
  }

 private:
  std::set<std::string> swept_;
};

// The most room the card needs at any moment of the update: files are
// replaced one at a time, each new one written while the old one is still
// there, and the manifest and the login last. In whole blocks.
std::uint64_t RoomNeeded(const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current,
                         std::uint64_t blockBytes) {
  const auto blocks = [blockBytes](std::uint64_t bytes) {
    return static_cast<std::int64_t>((bytes + blockBytes - 1) / blockBytes * blockBytes);
  };
  const auto sizeOnCard = [](const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::is_regular_file(path, error) ? std::filesystem::file_size(path, error) : 0;
    return error ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  };
  std::int64_t grown = 0;
  std::int64_t peak = 0;
  const auto replace = [&](std::uint64_t newSize, std::uint64_t oldSize) {
    peak = std::max(peak, grown + blocks(newSize));
    grown += blocks(newSize) - blocks(oldSize);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (current[i]) continue;
    replace(entries[i].size, sizeOnCard(CardFilePath(CStringField(entries[i].path, sizeof entries[i].path))));
  }
  replace(entries.size() * kListEntrySize, sizeOnCard(kManifestFileName));
  replace(kCredentialsRoom, sizeOnCard(Utf16ToUtf8(kCredentialsFileName)));
  return static_cast<std::uint64_t>(peak);
}

// False, after telling the user how much is needed and how much is free,
// when the card cannot take the update; a card whose room cannot be asked
// is tried.
bool CardHasRoom(const UpdateJob& job, const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current) {
  platform::VolumeSpace space;
  if (!platform::SpaceOf(".", &space)) return true;
  const std::uint64_t needed = RoomNeeded(entries, current, space.blockBytes);
  if (needed <= space.freeBytes) return true;
  ShowJobMessage(job,
                 FormatText(GetUiText(kTextNoRoomOnCard), {ByteSizeText(static_cast<std::int64_t>(needed)),
                                                           ByteSizeText(static_cast<std::int64_t>(space.freeBytes))}),
                 MB_ICONWARNING);
  return false;
}

void PrepareRequest(CHttpTransfer& transfer, int index) {
  transfer.ResetResponse();
  transfer.params.clear();
  transfer.SetUrl(ServerUrlWide(kPathGetFile));
  transfer.AddParameter(GetFileParameters(index));
}

// One download's reply as it arrives: "BF", then the file's bytes, which
// go straight into a temporary file beside the card's file and into the
// digest, so that memory does not grow with the file. The card's file is
// replaced only by Install, once the whole reply has been checked.
class IncomingFile {
 public:
  // Why the transfer was ended from here.
  enum class Stop { kNone, kNoFolder, kNoFile, kNotWritten, kTooLong };

  IncomingFile(const UpdateJob& job, const UpdateListEntry& entry, std::u16string widePath, std::string cardPath,
               StaleTemporarySweep& sweep, std::int64_t bytesBefore)
      : job_(job), expectedSize_(entry.size), widePath_(std::move(widePath)), file_(cardPath),
        cardPath_(std::move(cardPath)), sweep_(sweep), bytesBefore_(bytesBefore) {}

  bool Take(const char* data, std::size_t size) {
    replyBytes_ += size;
    while (prefix_.size() < kFileReplyPrefix.size() && size > 0) {
      prefix_ += *data++;
      --size;
    }
    // Only a file reply is written; any other is counted, for its message.
    if (size == 0 || prefix_ != kFileReplyPrefix) return true;
    if (!started_ && !Start()) return false;
    if (size > expectedSize_ - contentBytes_) return Stopped(Stop::kTooLong);
    if (!file_.Write(data, size)) return Stopped(Stop::kNotWritten);
    digest_.Feed(data, size);
    contentBytes_ += size;
    ShowBytes();
    return true;
  }

  Stop Stopped() const { return stop_; }
  std::uint64_t ReplyBytes() const { return replyBytes_; }
  std::uint64_t ContentBytes() const { return contentBytes_; }
  // The update's bytes received, this file's included.
  std::int64_t BytesReceivedAfter() const { return bytesBefore_ + static_cast<std::int64_t>(contentBytes_); }
  bool IsFileReply() const { return prefix_ == kFileReplyPrefix; }

  // True when what arrived is exactly the listed file: its size and its
  // MD5 are the entry's.
  bool MatchesEntry(const UpdateListEntry& entry) {
    if (contentBytes_ != entry.size) return false;
    digest_.Finish(received_);
    return std::memcmp(received_, entry.digest, sizeof received_) == 0;
  }

  bool Install() { return file_.Commit(platform::FlushTiming::kLater); }

 private:
  bool Start() {
    started_ = true;
    if (CreateParentFolders(widePath_) != 0) return Stopped(Stop::kNoFolder);
    sweep_.BeforeWritingTo(cardPath_);
    if (!file_.Begin()) return Stopped(Stop::kNoFile);
    return true;
  }
  bool Stopped(Stop why) {
    stop_ = why;
    return false;
  }

  // The bytes as they arrive, to the window without a hand-shake, at most
  // every kBytePostInterval: a file of any size moves the bar, a tiny one
  // posts nothing.
  void ShowBytes() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPost_ < kBytePostInterval) return;
    if (lastPost_ == std::chrono::steady_clock::time_point()) {
      lastPost_ = now;  // the first piece: the next post a whole interval on
      return;
    }
    lastPost_ = now;
    const auto share = static_cast<std::int32_t>(contentBytes_ * 1000 / expectedSize_);
    PostByteProgress(&job_, bytesBefore_ + static_cast<std::int64_t>(contentBytes_), share);
  }

  const UpdateJob& job_;
  std::uint64_t expectedSize_;
  std::u16string widePath_;
  platform::FileReplacement file_;
  std::string cardPath_;
  StaleTemporarySweep& sweep_;
  RunningDigest digest_;
  unsigned char received_[kDigestSize] = {};
  std::string prefix_;
  std::int64_t bytesBefore_;  // of the update's earlier downloads
  std::chrono::steady_clock::time_point lastPost_;
  std::uint64_t replyBytes_ = 0;
  std::uint64_t contentBytes_ = 0;
  bool started_ = false;
  Stop stop_ = Stop::kNone;
};

// Downloads entry `index` and writes it onto the card. Returns false after
// telling the user why it stopped; the card's file is then as it was.
bool DownloadEntry(const UpdateJob& job, CHttpTransfer& transfer, int index, UpdateListEntry& entry,
                   StaleTemporarySweep& sweep) {
  const std::string_view listPath = CStringField(entry.path, sizeof entry.path);
  const std::u16string widePath = Utf8ToUtf16Bounded(listPath, kListPathSize);

  const std::int64_t bytesBefore = g_bytesReceived;
  std::optional<IncomingFile> incoming;
  CURLcode result = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    PrepareRequest(transfer, index);
    g_statusText += GetUiText(kTextDownloadingFile);
    g_statusText += widePath;
    incoming.emplace(job, entry, widePath, CardPath(listPath), sweep, bytesBefore);
    transfer.SetBodySink([&incoming](const char* data, std::size_t size) { return incoming->Take(data, size); });
    result = transfer.Perform();
    transfer.SetBodySink({});
    // A link that dropped is tried again, the file from its start (the
    // service sends no part of a file): the temporary goes with `incoming`.
    if (attempt >= kDownloadTries || incoming->Stopped() != IncomingFile::Stop::kNone || !IsDroppedLink(result)) break;
    g_statusText += GetUiText(kTextRetrying);
    PostByteProgress(&job, bytesBefore, 0);
    ReportProgress(&job);
    platform::SleepMilliseconds(kRetryWaitMs << (attempt - 1));
  }
  const auto cannotCreate = [&](int code) {
    ShowJobMessage(job, FormatText(GetUiText(kTextCannotCreateFile), code), MB_OK);
    return false;
  };
  const auto mismatch = [&] {
    ShowJobMessage(job, FormatText(GetUiText(kTextDownloadMismatch), widePath), MB_OK);
    return false;
  };
  switch (incoming->Stopped()) {
    case IncomingFile::Stop::kNone: break;
    case IncomingFile::Stop::kNoFolder: ReportProgress(&job); return cannotCreate(index + 1001);
    case IncomingFile::Stop::kNoFile:
    case IncomingFile::Stop::kNotWritten: ReportProgress(&job); return cannotCreate(index + 1);
    case IncomingFile::Stop::kTooLong: ReportProgress(&job); return mismatch();
  }
  if (result != CURLE_OK) {
    ShowJobMessage(job, kTextDownloadFailed1, MB_OK);
    return false;
  }
  if (incoming->ReplyBytes() < 3) {
    ShowJobMessage(job, kTextDownloadFailed2, MB_OK);
    return false;
  }
  ReportProgress(&job);
  if (!incoming->IsFileReply()) {
    ShowJobMessage(job, kTextDownloadFailed3, MB_OK);
    return false;
  }
  // A reply of the listed size with other bytes (a proxy's page, a file
  // changed on one machine of the service) must never replace a good file.
  if (!incoming->MatchesEntry(entry)) return mismatch();
  if (!incoming->Install()) return cannotCreate(index + 1);

  g_statusText += FormatText(GetUiText(kTextBytesOk), static_cast<std::int64_t>(incoming->ContentBytes()));
  g_progressDone += 1;
  g_bytesReceived = incoming->BytesReceivedAfter();
  g_inFlightShare = 0;
  ReportProgress(&job);
  return true;
}

}  // namespace

int RunListUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer) {
  std::vector<UpdateListEntry> entries;
  switch (DecodeUpdateList(job, mainTransfer.response, mainTransfer.responseLength, &entries)) {
    case ListDecodeResult::kRejected: return 0;
    case ListDecodeResult::kNoMemory: return 1;
    case ListDecodeResult::kOk: break;
  }
  mainTransfer.ResetResponse();

  // The manifest and the login are written in the card's root at the end.
  StaleTemporarySweep sweep;
  sweep.BeforeWritingTo(kManifestFileName);

  bool ok = UploadDeviceLogs(job, mainTransfer);
  std::FILE* manifest = ok ? std::fopen(kManifestFileName, "rb") : nullptr;
  // Every entry is tested before the first download, so that the window
  // can show the bytes still to come; what it is shown per entry, and in
  // which order, is the same as when each is tested in its turn.
  std::vector<bool> current(entries.size(), false);
  std::int64_t bytesToDownload = 0;
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    current[i] = IsEntryCurrent(entries[i], manifest);
    if (!current[i]) bytesToDownload += entries[i].size;
  }
  ResetByteProgress(bytesToDownload);
  if (ok && bytesToDownload > 0 && !CardHasRoom(job, entries, current)) ok = false;
  int downloadCount = 0;
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    if (current[i]) {
      g_progressDone += 1;
      ReportProgress(&job);
      continue;
    }
    ++downloadCount;
    if (!DownloadEntry(job, mainTransfer, static_cast<int>(i), entries[i], sweep)) {
      ok = false;
      break;
    }
  }
  if (manifest != nullptr) std::fclose(manifest);

  // The card may be pulled out as soon as the user is told the update is
  // over: every file written must be on it by then, and a write the card
  // refused late makes the update a failed one ("Update failed").
  if (downloadCount > 0 && !platform::FlushWritesUnder(".")) ok = false;

  // The server learns that this update is over, whatever its outcome.
  PrepareRequest(mainTransfer, -1);
  mainTransfer.Perform();
  mainTransfer.ResetResponse();

  if (!ok) {
    ShowJobMessage(job, kTextUpdateFailed, MB_ICONWARNING);
  } else if (downloadCount > 0) {
    SaveCredentials(job.serial, job.password);
    SaveManifest(entries);
    if (job.batch == 0) ShowJobMessage(job, kTextUpdateComplete, MB_ICONINFORMATION);
  } else if (job.batch == 0) {
    ShowJobMessage(job, kTextUpToDate, MB_ICONINFORMATION);
  }
  return 0;
}
