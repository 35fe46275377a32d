// Job threads: each runs one job and tells the window when it has ended.
#pragma once

struct UpdateJob;

// Thread procedures; each owns and frees its job record.
int UpdateJobThread(UpdateJob* job);
int ManualJobThread(UpdateJob* job);

// Starts `procedure(job)` on a new thread that nobody waits for.
void StartJobThread(int (*procedure)(UpdateJob*), UpdateJob* job);
