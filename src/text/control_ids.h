// Control IDs of the main window (dialog resource 102), by name. The numbers
// are defined once, in res/resource.h, which the dialog template shares.
#pragma once

#include "resource.h"

enum ControlId : int {
  kIdExit = 1,  // IDOK, the system's own number
  kIdStartUpdate = IDC_START_UPDATE,
  kIdStatusEdit = IDC_STATUS_LOG,
  kIdSerialEdit = IDC_SERIAL,
  kIdPasswordEdit = IDC_PASSWORD,
  kIdNotifyCheck = IDC_NOTIFY,
  kIdProgressBar = IDC_PROGRESS,
  kIdProgressLabel = IDC_PROGRESS_LABEL,
  kIdDownloadManual = IDC_MANUAL,
  kIdTransferInfo = IDC_TRANSFER_INFO,  // bytes of the downloads and the time left
  kIdStatusHeading = IDC_STATUS_HEADING,
  kIdSerialHeading = IDC_SERIAL_HEADING,
  kIdPasswordHeading = IDC_PASSWORD_HEADING,
};

inline constexpr int kMainDialogResource = IDD_JOVR_DIALOG;
inline constexpr int kAppIconResource = IDR_MAINFRAME;
