// How an update that received its list ended, as the end request tells the
// server: ok, or failed with the message that told the user why and the
// list entry it was at.
#pragma once

#include <string>
#include <vector>

#include "text/ui_text.h"

class UpdateOutcome {
 public:
  // The update stopped after showing `text` (kTextUpdateFailed when no
  // message said why) while at list index `entry`, -1 at no entry. Only
  // the first failure counts: it is the one that stopped the update.
  void Fail(TextId text, int entry);

  bool Ok() const { return !failed_; }

  // The header fields of the end request, "Name: value" each:
  // "X-Update-Outcome: ok", or "X-Update-Outcome: failed" and
  // "X-Update-Failure: text=<id>; entry=<index>".
  std::vector<std::string> HeaderLines() const;

 private:
  bool failed_ = false;
  TextId text_ = kTextUpdateFailed;
  int entry_ = -1;
};
