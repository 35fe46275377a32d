// Sends the device's log files from the card to the server and removes
// from the card what the server took. The walk shows nothing to the user
// and never changes the outcome of the update that runs it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

// 0 while nothing has gone wrong in the current walk; set to 1 by the walk
// at its first failed upload, deletion or folder removal, after which
// files are still sent but nothing is deleted or removed any more. The
// update worker clears it right before the walk.
extern std::int32_t g_logUploadFailed;

// The log folder of the card that holds `exePath`, the running executable's
// full path: "logs" in the executable's folder, or the fixed fallback
// "logs_2" in the current directory when the path is empty.
std::u16string LogFolderFor(const char16_t* exePath);

// Walks `folder` (the log folder's full path at the top call, a bare name
// in the current directory below it) with all its subfolders, listing with
// `pattern` ("*.*"). A folder's own files are sent before its subfolders
// are walked; each subfolder is announced to the server by its path below
// the log folder before its files. Each file is sent through g_logTransfer
// and, while g_logUploadFailed is 0, deleted; each folder is removed on
// the way back up. A folder whose announcement the server did not take
// (no reply, or not 2xx) keeps its files, and the walk counts as failed.
// Symbolic links are never followed, sent or deleted. The current
// directory is the same before and after.
void UploadLogFolder(const std::u16string& folder, const std::u16string& pattern);

// Sends the file `entry` names in the current directory. Returns 0 when the
// server took it (the transfer completed with a 2xx status), else -1.
int UploadLogFile(const platform::FolderEntry& entry);
