#include "update/self_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "job/job_message.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "net/http_transfer.h"
#include "platform/executable_file.h"
#include "platform/file_write.h"
#include "platform/file_rename.h"
#include "platform/module_path.h"
#include "platform/shell.h"
#include "platform/signature_check.h"
#include "platform/sleep.h"
#include "seams/seams.h"
#include "text/text_format.h"
#include "update/client_announcement.h"
#include "update/client_files.h"
#include "update/client_signer.h"

namespace {

constexpr std::size_t kExecutablePathCapacity = 1000;
constexpr std::size_t kShortestExecutablePath = 9;

std::string ExpectedSigner() {
  std::string signer = kClientSigner;
  seams::ExpectedSignerOverride(&signer);
  return signer;
}

// The number text 58 shows: the system's error number of the step that
// failed, so that a full card (ENOSPC) and a write-protected one (EACCES,
// EROFS) can be told apart. Never 0.
int LastErrorNumber() { return errno != 0 ? errno : EIO; }

void ShowCannotCreate(const UpdateJob& job, int errorNumber) {
  ShowJobMessage(job, FormatText(GetUiText(kTextCannotCreateFile), std::int64_t{errorNumber}), MB_OK);
}

// Writes the downloaded reply, every byte of it, as the new client. False
// after telling the user; a file that could not be written whole is gone.
bool WriteNewClient(const UpdateJob& job, const char* body, std::size_t size) {
  char* copy = static_cast<char*>(std::malloc(size != 0 ? size : 1));
  if (copy == nullptr) {
    ShowJobMessage(job, kTextMemoryError, MB_OK);
    return false;
  }
  if (size != 0) std::memcpy(copy, body, size);

  // What an interrupted download left beside the tool goes first. The new
  // client takes its name only once every byte of it is on the card: a cut
  // program must never be mistaken for the new client.
  platform::RemoveStaleTemporaries(".");
  errno = 0;
  const bool written = platform::WriteFileReplacing(kNewClientFileName, copy, size, platform::FlushTiming::kBeforeRename);
  const int errorNumber = LastErrorNumber();
  std::free(copy);
  if (!written) {
    ShowCannotCreate(job, errorNumber);
    return false;
  }
  return true;
}

}  // namespace

bool VerifyClientSignature(const char* fileName) {
  return platform::VerifyFileSignature(fileName, ExpectedSigner());
}

int RunClientUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer, CHttpTransfer& clientTransfer) {
  std::string url;
  if (!ParseClientAnnouncement(mainTransfer.response, static_cast<std::size_t>(mainTransfer.responseLength), &url)) {
    ShowJobMessage(job, kTextInvalidResponse, MB_OK);
    return 0;
  }

  g_statusText = GetUiText(kTextDownloadingClient);
  ReportProgress(&job);

  // A conversation of its own: the download carries no cookie of the check.
  clientTransfer.EnableProgress();
  clientTransfer.SetProgressRecord(&job);
  clientTransfer.SetUrlUtf8(url.c_str());
  const CURLcode result = clientTransfer.Perform();
  mainTransfer.ResetResponse();
  if (result != CURLE_OK) {
    ShowJobMessage(job, kTextErrorDownloading, MB_OK);
    return 0;
  }

  if (!WriteNewClient(job, clientTransfer.response, static_cast<std::size_t>(clientTransfer.responseLength))) {
    return 0;
  }
  clientTransfer.ResetResponse();

  if (!VerifyClientSignature(kNewClientFileName)) {
    std::remove(kNewClientFileName);
    ShowJobMessage(job, kTextErrorDownloading, MB_OK);
    return 0;
  }
  platform::PostWindowMessage(job.window, WM_CLIENT_RESTART, 1, 0);
  return 0;
}

void StartNewClient() {
  // A download arrives without execute permission; the start is direct,
  // never through a shell, and the new process keeps our current folder.
  platform::MakeExecutable(kNewClientFileName);
  platform::StartProgram(kNewClientFileName, {"/e"});
}

void SwapInNewClient() {
  const std::string path = platform::ExecutablePathUtf8(kExecutablePathCapacity);
  if (path.size() < kShortestExecutablePath) return;
  const std::size_t separator = path.find_last_of(kPathSeparator);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (name == kClientFileName) return;  // already under the regular name

  platform::SleepMilliseconds(500);  // the old client that started us ends meanwhile
  // Renames never replace a file: anything in the way stops the exchange
  // and the new client runs on under its own name.
  if (!platform::RenameWithoutReplacing(kClientFileName, kOldClientFileName)) return;
  if (!platform::RenameWithoutReplacing(name, kClientFileName)) {
    platform::RenameWithoutReplacing(kOldClientFileName, kClientFileName);
    return;
  }
  std::remove(kOldClientFileName);
}
