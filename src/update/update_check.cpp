#include "update/update_check.h"

#include "job/job_message.h"
#include "job/job_start.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "net/http_transfer.h"
#include "net/server_requests.h"
#include "protocol/replies.h"
#include "update/download_loop.h"
#include "update/self_update.h"

int RunUpdateJob(UpdateJob* job) {
  CHttpTransfer mainTransfer;    // the update check, the log upload and every download
  CHttpTransfer clientTransfer;  // a new client only; carries no cookie of the check

  if (!StartServerJob(*job)) return 0;

  mainTransfer.AddParameter(UpdateCheckParameters(job->serial, job->password, job->notify != 0, job->batch != 0));
  mainTransfer.SetUrl(ServerUrlWide(kPathUpdateCheck));
  if (mainTransfer.Perform() != CURLE_OK) {
    ShowJobMessage(*job, kTextCannotConnect, MB_OK);
    return 0;
  }
  // The server or its proxy says it cannot answer now (its database is
  // down, say): that is no refusal and no reply of another kind.
  if (IsServerUnavailable(mainTransfer.ResponseStatus())) {
    ShowJobMessage(*job, kTextServerUnavailable, MB_ICONWARNING);
    return 0;
  }
  if (mainTransfer.responseLength < 2) {
    ShowJobMessage(*job, kTextInvalidResponse, MB_OK);
    return 0;
  }

  switch (mainTransfer.response[0]) {
    case kReplyClientUpdate:
      return RunClientUpdate(*job, mainTransfer, clientTransfer);
    case kReplyLoginRefused:
      ShowJobMessage(*job, kTextLoginRefused, MB_OK);
      return 0;
    case kReplyList:
      return RunListUpdate(*job, mainTransfer);
    default:
      ShowJobMessage(*job, kTextInvalidResponse, MB_ICONWARNING);
      return 0;
  }
}
