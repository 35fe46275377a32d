// Message boxes of a job: shown from the job's thread, owned by the main
// window; the job waits until the user has dismissed each one.
#pragma once

#include <string_view>

#include "job/update_job.h"
#include "text/ui_text.h"

inline int ShowJobMessage(const UpdateJob& job, std::u16string_view text, unsigned flags) {
  return platform::ShowMessageBox(job.window, text, flags);
}

inline int ShowJobMessage(const UpdateJob& job, TextId textId, unsigned flags) {
  return ShowJobMessage(job, GetUiText(textId), flags);
}
