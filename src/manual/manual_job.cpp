#include "manual/manual_job.h"

int RunManualJob(UpdateJob*) { return 0; }
