// The progress values a job shows in the main window, and the worker's side
// of the hand-shake that hands them over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct UpdateJob;

// One set for the whole program; each job sets what it shows.
extern std::atomic<std::int32_t> g_progressDone;
extern std::atomic<std::int32_t> g_progressTotal;
extern std::atomic<std::int32_t> g_progressPending;  // 1 while a worker waits for the window

// The job's status log, with "\r\n" line breaks. Changed by a worker only
// before it starts a hand-shake; read by the window only while the worker
// waits in that hand-shake.
extern std::u16string g_statusText;

// Worker side: flags the window, posts WM_JOB_PROGRESS to the job's window
// and waits until the window has taken the values over.
void ReportProgress(const UpdateJob* job);

// Worker side, for the counters alone (the downloads of a new client and
// of the manual, from the transfer's progress callback): sets them and posts
// WM_JOB_PROGRESS without waiting. The status log is not handed over.
void PostProgressCounters(const UpdateJob* job, std::int32_t done, std::int32_t total);

// The update's downloads in bytes, beside the entry counters that the
// label shows: bytes received of the bytes to download, and how much of
// the entries in flight has arrived, in thousandths of an entry. All 0
// outside an update that downloads.
extern std::atomic<std::int64_t> g_bytesReceived;
extern std::atomic<std::int64_t> g_bytesToDownload;
extern std::atomic<std::int32_t> g_inFlightShare;

// Worker side: a job starts with no bytes to show, an update's download
// loop with the bytes it will fetch.
void ResetByteProgress(std::int64_t toDownload);

// Worker side, while a file arrives: sets the byte counters and posts
// WM_JOB_PROGRESS without waiting, as PostProgressCounters does; the entry
// counters and the status log are left alone.
void PostByteProgress(const UpdateJob* job, std::int64_t received, std::int32_t inFlightShare);

// The counters of one WM_JOB_PROGRESS, as the window shows them.
struct ProgressCounters {
  std::int32_t done = 0;
  std::int32_t total = 0;
  std::int64_t bytesReceived = 0;
  std::int64_t bytesToDownload = 0;
  std::int32_t inFlightShare = 0;
};

// Window side of one WM_JOB_PROGRESS: copies the counters and, only when a
// worker waits in the hand-shake, the status log into `*status` (true then;
// after a post of the counters alone the worker may be changing the log, so
// it is left alone and false returned). Then the waiting worker goes on.
// Label and bar must both show the counters returned here.
bool TakeProgress(ProgressCounters* counters, std::u16string* status);

// Window side: the values are taken over; the waiting worker goes on.
void ReleaseProgressWaiter();
