// The manual job: fetches the user manual, lets the user save it, opens it.
#pragma once

struct UpdateJob;

// Returns 0 in every case.
int RunManualJob(UpdateJob* job);
