#include "manual/manual_job.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "job/job_message.h"
#include "job/job_start.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "manual/manual_name.h"
#include "manual/manual_reply.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "platform/shell.h"
#include "protocol/replies.h"
#include "text/utf.h"

namespace {

constexpr std::size_t kSavePathCapacity = 1000;  // UTF-8 bytes, NUL included

// Writes the whole manual to `path`. False when the file cannot be created
// or when not every byte reached it: a half-written manual is no manual.
bool SaveManual(const std::u16string& path, const char* bytes, std::size_t length) {
  const std::string utf8 = Utf16ToUtf8(path);
  // A cut path would name another file.
  if (utf8.size() >= kSavePathCapacity) return false;
  std::FILE* file = std::fopen(utf8.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = length == 0 || std::fwrite(bytes, 1, length, file) == length;
  // Closing flushes; a full disk may only show here.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace

int RunManualJob(UpdateJob* job) {
  CHttpTransfer requestTransfer;   // the query; new, so it carries no earlier cookie
  CHttpTransfer downloadTransfer;  // the manual itself

  if (!StartServerJob(*job)) return 0;

  requestTransfer.AddParameter(ManualQueryParameters(job->serial, job->password));
  requestTransfer.SetUrl(ServerUrlWide(kPathManual));
  if (requestTransfer.Perform() != CURLE_OK) {
    ShowJobMessage(*job, kTextCannotConnect, MB_OK);
    return 0;
  }
  if (IsServerUnavailable(requestTransfer.ResponseStatus())) {
    ShowJobMessage(*job, kTextServerUnavailable, MB_ICONWARNING);
    return 0;
  }
  if (!IsManualReply(requestTransfer.response, requestTransfer.responseLength)) {
    ShowJobMessage(*job, kTextInvalidResponse, MB_OK);
    return 0;
  }

  g_statusText = GetUiText(kTextDownloadingManual);
  ReportProgress(job);
  const std::u16string defaultName = DefaultManualName(requestTransfer.response, requestTransfer.responseLength);

  // The URL runs from the "h" of "http://" to the end of the reply; one too
  // long for the transfer's buffer fails the download rather than being cut.
  downloadTransfer.EnableProgress();
  downloadTransfer.SetProgressRecord(job);
  downloadTransfer.SetUrlUtf8(requestTransfer.response + kManualUrlOffset);
  if (downloadTransfer.Perform() != CURLE_OK) {
    ShowJobMessage(*job, kTextErrorDownloading, MB_OK);
    return 0;
  }

  // Whatever arrived is the manual: its HTTP status is not looked at.
  const auto length = static_cast<std::size_t>(downloadTransfer.responseLength);
  std::unique_ptr<char[]> manual(new (std::nothrow) char[length == 0 ? 1 : length]);
  if (!manual) {
    ShowJobMessage(*job, kTextMemoryError, MB_OK);
    return 0;
  }
  if (length != 0) std::memcpy(manual.get(), downloadTransfer.response, length);

  platform::SaveDialogOptions options;
  options.initialName = defaultName;
  options.filterName = u"PDF Document (*.pdf)";
  options.filterPattern = u"*.pdf";
  options.overwritePrompt = true;
  options.keepCurrentDirectory = true;
  std::u16string chosenPath;
  if (job->window != nullptr && job->window->ShowSaveDialog(options, &chosenPath)) {
    if (!SaveManual(chosenPath, manual.get(), length)) {
      ShowJobMessage(*job, kTextCannotSave, MB_OK);
    } else {
      platform::OpenDocument(chosenPath);  // a viewer that fails to start is the desktop's to report
    }
  }

  g_progressDone = 0;
  g_progressTotal = 0;
  ReportProgress(job);
  return 0;
}
