// Sends the device's log files from the card to the server and removes
// from the card what the server took.
#pragma once

#include <string>

// Walks `folder` with its subfolders, listing with `pattern`, through
// g_logTransfer. Reports nothing.
void UploadLogFolder(const std::u16string& folder, const std::u16string& pattern);

extern int g_logUploadFailed;
