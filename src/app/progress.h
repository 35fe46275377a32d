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

// Window side: the values are taken over; the waiting worker goes on.
void ReleaseProgressWaiter();
