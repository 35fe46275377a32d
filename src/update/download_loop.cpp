#include "update/download_loop.h"

#include "app/job_message.h"
#include "net/http_transfer.h"

// Until the list is decoded, an 'L' reply cannot be acted on.
int RunListUpdate(const UpdateJob& job, CHttpTransfer&) {
  ShowJobMessage(job, kTextInvalidResponse, MB_ICONWARNING);
  return 0;
}
