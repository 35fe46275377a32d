/*
 * Drives the main window: it fills the controls, starts jobs on their own threads and reacts to
 * the messages those threads post. UpdateData moves values between the members and the controls in
 * both directions, so a member changed here shows only after UpdateData(false), and typed text
 * counts only after UpdateData(true). Starting a job locks a set of controls, and WM_JOB_DONE
 * unlocks the same set.
 */
#include "app/main_window.h"

#include <algorithm>
#include <chrono>

#include "app/jobs.h"
#include "job/progress.h"
#include "jov_config.h"
#include "platform/module_path.h"
#include "platform/sleep.h"
#include "text/control_ids.h"
#include "text/text_format.h"
#include "text/ui_text.h"
#include "text/utf.h"
#include "update/credentials.h"
#include "update/self_update.h"

void CV310VoVoDlg::Attach(platform::DialogControls* controls, platform::WindowHandle window) {
  controls_ = controls;
  window_ = window;
}

// True reads the controls into the members, false writes the members out. Writing covers all the
// fields at once, so an edit not yet read back is replaced by the older member value.
void CV310VoVoDlg::UpdateData(bool saveAndValidate) {
  if (saveAndValidate) {
    m_statusLog = controls_->GetControlText(kIdStatusEdit);
    m_serial = controls_->GetControlText(kIdSerialEdit);
    m_password = controls_->GetControlText(kIdPasswordEdit);
    m_notify = controls_->GetCheck(kIdNotifyCheck);
    m_progressLabel = controls_->GetControlText(kIdProgressLabel);
    if (controls_->HasControl(kIdTransferInfo)) m_transferInfo = controls_->GetControlText(kIdTransferInfo);
  } else {
    controls_->SetControlText(kIdStatusEdit, m_statusLog);
    controls_->SetControlText(kIdSerialEdit, m_serial);
    controls_->SetControlText(kIdPasswordEdit, m_password);
    controls_->SetCheck(kIdNotifyCheck, m_notify);
    controls_->SetControlText(kIdProgressLabel, m_progressLabel);
    if (controls_->HasControl(kIdTransferInfo)) controls_->SetControlText(kIdTransferInfo, m_transferInfo);
  }
}

void CV310VoVoDlg::OnInitDialog() {
  UpdateData(false);
  controls_->SetIcons();
  LoadCredentials();

  const std::u16string exePath = platform::ExecutablePathWide(kExePathCapacity);
  // The zero fill supplies the terminator, since the copy below brings only the path's characters.
  std::fill(std::begin(m_exePath), std::end(m_exePath), u'\0');
  std::copy(exePath.begin(), exePath.end(), m_exePath);

  controls_->SetFocusTo(kIdStartUpdate);
  controls_->SetTitle(FormatText(GetUiText(kTextTitle), Utf8ToUtf16(JOV_PRODUCT_NAME)));
  ApplyCaptions(*controls_, MainWindowCaptions);

  m_notify = 1;
  UpdateData(false);

  // These steps come last: starting a job reads the serial and password back from the controls, so
  // the loaded credentials must already be shown there. The swap also runs before any new job
  // starts.
  if (m_finishSelfUpdate) SwapInNewClient();
  if (m_autoStart) StartUpdateJob();
}

void CV310VoVoDlg::OnCommand(int commandId) {
  switch (commandId) {
    case kIdStartUpdate:
      StartUpdateJob();
      break;
    case kIdDownloadManual:
      StartManualJob();
      break;
    case IDOK:  // "Exit"
      UpdateData(true);
      controls_->EndDialog(IDOK);
      break;
    case IDCANCEL:  // Escape: at once, also in the middle of a job
      controls_->EndDialog(IDCANCEL);
      break;
    default:
      break;
  }
}

void CV310VoVoDlg::OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case WM_JOB_DONE:
      OnJobDone(wParam, lParam);
      break;
    case WM_JOB_PROGRESS:
      OnJobProgress(wParam, lParam);
      break;
    case WM_CLIENT_RESTART:
      OnClientRestart(wParam, lParam);
      break;
    default:
      break;
  }
}

// Must run where the controls may be used, before the job thread exists. The caller passes the
// record on to a thread procedure, which deletes it.
UpdateJob* CV310VoVoDlg::PrepareJob(bool batch) {
  auto* job = new UpdateJob;
  // Without this the job would get the serial, password and check box state of the last transfer,
  // not what the user has entered since.
  UpdateData(true);
  job->window = window_;
  job->serial = m_serial;
  job->password = m_password;
  job->notify = m_notify;
  job->batch = batch ? 1 : 0;
  std::copy(std::begin(m_exePath), std::end(m_exePath), job->exePath);
  for (int id : kJobLockedControls) controls_->EnableControl(id, false);
  return job;
}

// PrepareJob finishes before the thread starts, so the controls are locked before WM_JOB_DONE can
// unlock them.
void CV310VoVoDlg::StartUpdateJob() { StartJobThread(&UpdateJobThread, PrepareJob(m_batch)); }

void CV310VoVoDlg::StartManualJob() { StartJobThread(&ManualJobThread, PrepareJob(false)); }

std::intptr_t CV310VoVoDlg::OnJobDone(std::uintptr_t, std::intptr_t) {
  for (int id : kJobLockedControls) controls_->EnableControl(id, true);
  return 0;
}

std::intptr_t CV310VoVoDlg::OnJobProgress(std::uintptr_t, std::intptr_t) {
  ProgressCounters progress;
  TakeProgress(&progress, &m_statusLog);  // the worker may go on from here
  m_progressLabel = FormatText(u"%d/%d", {FormatArgument(std::int64_t{progress.done}),
                                          FormatArgument(std::int64_t{progress.total})});
  // Byte progress needs both totals: the entry total is a divisor below. Otherwise the bar counts
  // whole entries.
  if (progress.bytesToDownload > 0 && progress.total > 0) {
    // The update's downloads: the bar moves with the bytes, the label
    // still counts entries.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    rate_.Sample(progress.bytesReceived, now.count());
    m_transferInfo = FormatTransferInfo(progress.bytesReceived, progress.bytesToDownload,
                                        rate_.SecondsLeft(progress.bytesToDownload - progress.bytesReceived));
    // The entry in flight counts in thousandths: 3 done of 10 with an in-flight share of 500 gives
    // (3 + 0.5) / 10 = 0.35 of the bar.
    const double share = (static_cast<double>(progress.done) + progress.inFlightShare / 1000.0) / progress.total;
    controls_->SetProgressRange(kIdProgressBar, 1, kByteProgressBarSteps);
    // The range starts at 1, so a share that rounds down to 0 is raised to 1, and one above the
    // whole is held at the last step.
    controls_->SetProgressPos(kIdProgressBar, std::clamp(static_cast<int>(share * kByteProgressBarSteps), 1,
                                                         kByteProgressBarSteps));
  } else {
    m_transferInfo.clear();
    // Only the low 16 bits of the total are kept: 70000 entries give a maximum of 4464.
    const int maximum = static_cast<int>(static_cast<std::uint32_t>(progress.total) & 0xFFFF);
    controls_->SetProgressRange(kIdProgressBar, 1, maximum);
    controls_->SetProgressPos(kIdProgressBar, progress.done);
  }
  UpdateData(false);
  // UpdateData has just set the whole status text again, so the caret is moved afterwards.
  controls_->MoveCaretToEnd(kIdStatusEdit);
  return 0;
}

// Closes the window in either case; a nonzero wParam first starts the new client. The pause holds
// up this window's message handling for 200 ms.
std::intptr_t CV310VoVoDlg::OnClientRestart(std::uintptr_t wParam, std::intptr_t) {
  platform::SleepMilliseconds(200);
  if (wParam != 0) StartNewClient();
  controls_->EndDialog(0);
  return 0;
}

void CV310VoVoDlg::LoadCredentials() {
  // When the read fails, the controls keep what they show.
  if (ReadCredentialsFile(&m_serial, &m_password)) UpdateData(false);
}
