#include "update/self_update.h"

#include "app/job_message.h"
#include "net/http_transfer.h"

// Until new clients can be verified, an announcement cannot be acted on.
int RunClientUpdate(const UpdateJob& job, CHttpTransfer&, CHttpTransfer&) {
  ShowJobMessage(job, kTextInvalidResponse, MB_OK);
  return 0;
}

void StartNewClient() {}

void SwapInNewClient() {}
