#include "update/download_loop.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "job/job_message.h"
#include "job/progress.h"
#include "logupload/log_upload.h"
#include "net/http_transfer.h"
#include "platform/file_system.h"
#include "platform/file_write.h"
#include "protocol/file_forms.h"
#include "text/text_format.h"
#include "text/utf.h"
#include "update/card_room.h"
#include "update/concurrent_downloads.h"
#include "update/card_path.h"
#include "update/credentials.h"
#include "update/file_digest.h"
#include "update/incoming_file.h"
#include "update/signed_release.h"
#include "update/stale_temporary_sweep.h"
#include "update/update_list.h"
#include "update/update_outcome.h"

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

// The MD5 of the file the card holds at the entry's path, computed from
// its bytes (a manifest may be wrong about them), for the server to answer
// with a patch from it. None when there is no file, or the file or the
// entry is past the size the server makes patches for: reading it would
// be for nothing.
std::optional<CardDigest> DigestOfPatchBase(const UpdateListEntry& entry) {
  if (entry.size == 0 || entry.size > kMaxPatchedFileBytes) return std::nullopt;
  const std::string_view listPath = CStringField(entry.path, sizeof entry.path);
  const std::string path = CardPath(listPath);
  std::error_code error;
  const std::filesystem::path file = CardFilePath(listPath);
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size == 0 || size > kMaxPatchedFileBytes) return std::nullopt;
  CardDigest digest{};
  char* text = ComputeFileDigest(path.c_str(), digest.data());
  if (text == nullptr) return std::nullopt;
  std::free(text);
  return digest;
}

// Takes entry `index`'s download in its turn and writes it onto the card.
// Returns false after telling the user why it stopped, recorded in
// `outcome`; the card's file is then as it was.
bool TakeDownload(const UpdateJob& job, ConcurrentDownloads& downloads, int index, const UpdateListEntry& entry,
                  UpdateOutcome& outcome) {
  const std::string_view listPath = CStringField(entry.path, sizeof entry.path);
  const std::u16string widePath = Utf8ToUtf16Bounded(listPath, kListPathSize);
  ConcurrentDownloads::Download& download = downloads.Await(index);
  IncomingFile& incoming = *download.incoming;
  const auto fail = [&](TextId text, std::u16string_view message) {
    downloads.Done(index, false);
    ShowJobMessage(job, message, MB_OK);
    outcome.Fail(text, index);
    return false;
  };
  const auto failWith = [&](TextId text) { return fail(text, GetUiText(text)); };
  const auto cannotCreate = [&](int code) {
    return fail(kTextCannotCreateFile, FormatText(GetUiText(kTextCannotCreateFile), code));
  };
  const auto mismatch = [&] {
    return fail(kTextDownloadMismatch, FormatText(GetUiText(kTextDownloadMismatch), widePath));
  };
  switch (incoming.Stopped()) {
    case IncomingFile::Stop::kNone: break;
    case IncomingFile::Stop::kNoFolder: ReportProgress(&job); return cannotCreate(index + 1001);
    case IncomingFile::Stop::kNoFile:
    case IncomingFile::Stop::kNotWritten: ReportProgress(&job); return cannotCreate(index + 1);
    case IncomingFile::Stop::kTooLong:
    case IncomingFile::Stop::kBadForm: ReportProgress(&job); return mismatch();
  }
  if (download.result != CURLE_OK) return failWith(kTextDownloadFailed1);
  if (incoming.ReplyBytes() < 3) return failWith(kTextDownloadFailed2);
  ReportProgress(&job);
  if (!incoming.IsFileReply()) return failWith(kTextDownloadFailed3);
  // A reply of the listed size with other bytes (a proxy's page, a file
  // changed on one machine of the service) must never replace a good file.
  if (incoming.DiffersFromSigned()) {
    return fail(kTextDownloadNotSigned, FormatText(GetUiText(kTextDownloadNotSigned), widePath));
  }
  if (!download.matches) return mismatch();
  if (!incoming.Install()) return cannotCreate(index + 1);

  g_statusText += FormatText(GetUiText(kTextBytesOk), static_cast<std::int64_t>(incoming.ContentBytes()));
  g_progressDone += 1;
  downloads.Done(index, true);
  downloads.SetByteCounters();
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

  // A failure that no message of its own explains is told by "Update
  // failed" alone.
  UpdateOutcome outcome;
  // The maker's signatures are checked before the card changes at all,
  // the logs' removal included.
  SignedRelease signedRelease;
  signedRelease.Check(job, mainTransfer, entries, outcome);

  // The manifest and the login are written in the card's root at the end.
  StaleTemporarySweep sweep;
  if (outcome.Ok()) sweep.BeforeWritingTo(kManifestFileName);

  if (outcome.Ok() && !UploadDeviceLogs(job, mainTransfer)) outcome.Fail(kTextUpdateFailed, -1);
  std::FILE* manifest = outcome.Ok() ? std::fopen(kManifestFileName, "rb") : nullptr;
  // Every entry is tested before the first download, so that the window
  // can show the bytes still to come; what it is shown per entry, and in
  // which order, is the same as when each is tested in its turn.
  std::vector<bool> current(entries.size(), false);
  std::vector<std::optional<CardDigest>> cardDigests(entries.size());
  std::int64_t bytesToDownload = 0;
  for (std::size_t i = 0; outcome.Ok() && i < entries.size(); ++i) {
    current[i] = IsEntryCurrent(entries[i], manifest);
    if (current[i]) continue;
    bytesToDownload += entries[i].size;
    cardDigests[i] = DigestOfPatchBase(entries[i]);
  }
  ResetByteProgress(bytesToDownload);
  // CardHasRoom has told the user the room needed and the room free.
  SpareRoom spare;
  if (outcome.Ok() && bytesToDownload > 0 && !CardHasRoom(job, entries, current, &spare)) {
    outcome.Fail(kTextNoRoomOnCard, -1);
  }
  int downloadCount = 0;
  if (outcome.Ok()) {
    std::vector<bool> toDownload(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) toDownload[i] = !current[i];
    // Ended before the end request: nothing of the update is under way then.
    ConcurrentDownloads downloads(job, mainTransfer, entries, std::move(toDownload), sweep, spare,
                                  signedRelease.Digests(), &cardDigests);
    for (std::size_t i = 0; outcome.Ok() && i < entries.size(); ++i) {
      if (current[i]) {
        g_progressDone += 1;
        ReportProgress(&job);
        continue;
      }
      ++downloadCount;
      // TakeDownload records its own message; this only makes sure that a
      // download that failed ends the loop.
      const int index = static_cast<int>(i);
      if (!TakeDownload(job, downloads, index, entries[i], outcome)) outcome.Fail(kTextUpdateFailed, index);
    }
  }
  if (manifest != nullptr) std::fclose(manifest);

  // The card may be pulled out as soon as the user is told the update is
  // over: every file written must be on it by then, and a write the card
  // refused late makes the update a failed one ("Update failed").
  if (downloadCount > 0 && !platform::FlushWritesUnder(".")) outcome.Fail(kTextUpdateFailed, -1);

  // The server learns that this update is over, and how it ended: the
  // outcome in header fields, which an older server ignores, the body as
  // it always was. The fields go with this request only.
  PrepareFileRequest(mainTransfer, -1);
  for (std::string& line : outcome.HeaderLines()) mainTransfer.AddHeader(std::move(line));
  mainTransfer.Perform();
  mainTransfer.ResetResponse();

  if (!outcome.Ok()) {
    ShowJobMessage(job, kTextUpdateFailed, MB_ICONWARNING);
  } else if (downloadCount > 0) {
    SaveCredentials(job.serial, job.password);
    signedRelease.KeepFloor();
    SaveManifest(entries);
    if (job.batch == 0) ShowJobMessage(job, kTextUpdateComplete, MB_ICONINFORMATION);
  } else {
    signedRelease.KeepFloor();
    if (job.batch == 0) ShowJobMessage(job, kTextUpToDate, MB_ICONINFORMATION);
  }
  return 0;
}
