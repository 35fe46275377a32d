#include "update/download_loop.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "job/job_message.h"
#include "job/progress.h"
#include "logupload/log_upload.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "platform/file_system.h"
#include "platform/file_write.h"
#include "protocol/replies.h"
#include "text/text_format.h"
#include "text/utf.h"
#include "update/card_path.h"
#include "update/create_folders.h"
#include "update/credentials.h"
#include "update/update_list.h"

namespace {

// Wide characters of the card's root as the current directory, NUL included.
constexpr std::size_t kFolderCapacity = 1024;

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

void PrepareRequest(CHttpTransfer& transfer, int index) {
  transfer.ResetResponse();
  transfer.params.clear();
  transfer.SetUrl(ServerUrlWide(kPathGetFile));
  transfer.AddParameter(GetFileParameters(index));
}

// Downloads entry `index` and writes it onto the card. Returns false after
// telling the user why it stopped.
bool DownloadEntry(const UpdateJob& job, CHttpTransfer& transfer, int index, UpdateListEntry& entry,
                   StaleTemporarySweep& sweep) {
  const std::string_view listPath = CStringField(entry.path, sizeof entry.path);
  const std::u16string widePath = Utf8ToUtf16Bounded(listPath, kListPathSize);

  PrepareRequest(transfer, index);
  g_statusText += GetUiText(kTextDownloadingFile);
  g_statusText += widePath;

  // The file's digest is taken from the reply's bytes after "BF" while the
  // rest is still arriving; they are exactly the bytes written below.
  RunningDigest digest(kFileReplyPrefix.size());
  transfer.SetBodyObserver([&digest](const char* data, std::size_t size) { digest.Feed(data, size); });
  const CURLcode result = transfer.Perform();
  transfer.SetBodyObserver({});
  if (result != CURLE_OK) {
    ShowJobMessage(job, kTextDownloadFailed1, MB_OK);
    return false;
  }
  if (transfer.responseLength < 3) {
    ShowJobMessage(job, kTextDownloadFailed2, MB_OK);
    return false;
  }
  ReportProgress(&job);
  if (std::string_view(transfer.response, 2) != kFileReplyPrefix) {
    ShowJobMessage(job, kTextDownloadFailed3, MB_OK);
    return false;
  }
  if (CreateParentFolders(widePath) != 0) {
    ShowJobMessage(job, FormatText(GetUiText(kTextCannotCreateFile), index + 1001), MB_OK);
    return false;
  }
  // The old file stays whole until the new one is completely on the card.
  const std::string cardPath = CardPath(listPath);
  const std::size_t contentLength = static_cast<std::size_t>(transfer.responseLength) - 2;
  sweep.BeforeWritingTo(cardPath);
  if (!platform::WriteFileReplacing(cardPath, transfer.response + 2, contentLength, platform::FlushTiming::kLater)) {
    ShowJobMessage(job, FormatText(GetUiText(kTextCannotCreateFile), index + 1), MB_OK);
    return false;
  }
  // The write was checked byte for byte: the digest of the bytes received
  // is the file's, without reading it back from the card.
  digest.Finish(entry.digest);

  g_statusText += FormatText(GetUiText(kTextBytesOk), static_cast<std::int64_t>(contentLength));
  g_progressDone += 1;
  ReportProgress(&job);
  transfer.ResetResponse();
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
  int downloadCount = 0;
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    if (IsEntryCurrent(entries[i], manifest)) {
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
