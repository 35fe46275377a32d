// CV310VoVoDlg: the logic of the main window, the same under every host.
// The host supplies the controls and delivers commands and posted messages
// on the window thread.
#pragma once

#include <cstdint>
#include <string>

#include "job/transfer_rate.h"
#include "job/update_job.h"
#include "text/control_ids.h"
#include "platform/dialog_host.h"

class CV310VoVoDlg : public platform::DialogProcedure {
 public:
  CV310VoVoDlg() = default;
  ~CV310VoVoDlg() override = default;

  void Attach(platform::DialogControls* controls, platform::WindowHandle window) override;
  void OnInitDialog() override;
  void OnCommand(int commandId) override;
  void OnMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

  // Exchanges every field with its control: from the controls into the
  // fields when `saveAndValidate`, else from the fields into the controls.
  void UpdateData(bool saveAndValidate);

  void StartUpdateJob();
  void StartManualJob();
  std::intptr_t OnJobDone(std::uintptr_t wParam, std::intptr_t lParam);
  std::intptr_t OnJobProgress(std::uintptr_t wParam, std::intptr_t lParam);
  std::intptr_t OnClientRestart(std::uintptr_t wParam, std::intptr_t lParam);
  void LoadCredentials();

  std::u16string m_statusLog;
  std::u16string m_serial;
  std::u16string m_password;
  std::int32_t m_notify = 0;
  std::u16string m_progressLabel;
  std::u16string m_transferInfo;  // the downloads' bytes and time left, where the host has room
  bool m_finishSelfUpdate = false;
  bool m_autoStart = false;
  bool m_batch = false;
  char16_t m_exePath[kExePathCapacity] = {};

 private:
  // Fills a job record from the controls and disables the inputs.
  UpdateJob* PrepareJob(bool batch);

  platform::DialogControls* controls_ = nullptr;
  platform::WindowHandle window_ = nullptr;
  TransferRate rate_;
};

// While an update downloads, the bar runs over this many steps: entries
// done plus the share of the one in flight, finer than whole entries.
inline constexpr int kByteProgressBarSteps = 10000;

// The six inputs a running job keeps disabled, in the order they are
// disabled and enabled again.
inline constexpr int kJobLockedControls[] = {kIdStartUpdate, kIdSerialEdit,  kIdPasswordEdit,
                                             kIdNotifyCheck, kIdExit,        kIdDownloadManual};
