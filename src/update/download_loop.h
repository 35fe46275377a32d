// The 'L' branch of the update: the list decoded, the log upload, every
// missing or changed file downloaded onto the card, the end request with
// the outcome, the outcome shown, and the login and manifest saved after
// success.
#pragma once

class CHttpTransfer;
struct UpdateJob;

// `mainTransfer` holds the update check's 'L' reply. Returns the result of
// RunUpdateJob.
int RunListUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer);
