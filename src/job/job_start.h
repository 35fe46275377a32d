// How every job that talks to the server begins.
#pragma once

#include "job/job_message.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "text/ui_text.h"

// Without a serial number and password nothing is sent: the user is told
// and false returned. Otherwise the status log starts with "Connecting to
// server.." and the progress at 0, shown before the first request.
inline bool StartServerJob(const UpdateJob& job) {
  if (job.serial.empty() || job.password.empty()) {
    ShowJobMessage(job, kTextNeedLogin, MB_OK);
    return false;
  }
  g_progressDone = 0;
  ResetByteProgress(0);  // nothing of an earlier job's downloads shows
  g_statusText = GetUiText(kTextConnecting);
  ReportProgress(&job);
  return true;
}
