// How an update ended, as the tool's end request says in its header
// fields (a tool from before them says nothing): the outcome, and after a
// failure why, as the message the user was shown and the entry it
// stopped at, named by the list the session was sent.
#pragma once

#include <string>

#include "server/auth/sessions.h"
#include "server/http/http_message.h"
#include "server/storage/storage.h"

namespace jov_server {

struct ReportedOutcome {
  UpdateOutcome outcome = UpdateOutcome::kUnreported;
  std::string reason;  // "message 70 at entry 3 (data\\map.bin)"; "" unless failed
};

ReportedOutcome OutcomeOf(const HttpRequest& request, const EntryList& list);

}  // namespace jov_server
