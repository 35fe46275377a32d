// Control IDs of the main window (dialog resource 102).
#pragma once

enum ControlId : int {
  kIdExit = 1,  // IDOK
  kIdStartUpdate = 1000,
  kIdStatusEdit = 1001,
  kIdSerialEdit = 1002,
  kIdPasswordEdit = 1003,
  kIdNotifyCheck = 1006,
  kIdProgressBar = 1008,
  kIdProgressLabel = 1009,
  kIdDownloadManual = 1010,
  kIdStatusHeading = 1030,
  kIdSerialHeading = 1031,
  kIdPasswordHeading = 1032,
};

inline constexpr int kMainDialogResource = 102;
inline constexpr int kAppIconResource = 128;
