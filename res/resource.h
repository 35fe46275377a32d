// Resource and control IDs: the one definition of each number, shared by
// the dialog template and, through src/text/control_ids.h, by the code.
#pragma once

#define IDD_JOVR_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_START_UPDATE 1000
#define IDC_STATUS_LOG 1001
#define IDC_SERIAL 1002
#define IDC_PASSWORD 1003
#define IDC_NOTIFY 1006
#define IDC_PROGRESS 1008
#define IDC_PROGRESS_LABEL 1009
#define IDC_MANUAL 1010
#define IDC_TRANSFER_INFO 1011
#define IDC_STATUS_HEADING 1030
#define IDC_SERIAL_HEADING 1031
#define IDC_PASSWORD_HEADING 1032
