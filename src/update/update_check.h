// The update job: the update check and the dispatch on its reply.
#pragma once

struct UpdateJob;

// Runs one update for `job` on the calling worker thread. Returns 1 only
// when the memory for the update list cannot be had, else 0; the user
// learns the outcome from the message boxes.
int RunUpdateJob(UpdateJob* job);
