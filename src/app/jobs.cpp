/*
 * Runs each job on a detached thread, which posts its end to the window and frees the record last,
 * since the window handle is read from it.
 */
#include "app/jobs.h"

#include <thread>

#include "job/update_job.h"
#include "manual/manual_job.h"
#include "update/update_check.h"

int UpdateJobThread(UpdateJob* job) {
  const int result = RunUpdateJob(job);
  platform::PostWindowMessage(job->window, WM_JOB_DONE, 0, 0);
  // The zero wParam makes the window close without starting a new client.
  if (job->batch != 0) platform::PostWindowMessage(job->window, WM_CLIENT_RESTART, 0, 0);
  delete job;
  return result;
}

int ManualJobThread(UpdateJob* job) {
  const int result = RunManualJob(job);
  platform::PostWindowMessage(job->window, WM_JOB_DONE, 0, 0);
  delete job;
  return result;
}

void StartJobThread(int (*procedure)(UpdateJob*), UpdateJob* job) {
  std::thread(procedure, job).detach();
}
