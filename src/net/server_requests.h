// The update server's requests: their paths and the parameter texts the
// tool sends. Values that come from the user or the card are form-encoded
// here, so that they reach the server exactly as typed and can add no
// parameter of their own.
#pragma once

#include <string>
#include <string_view>

#include "protocol/requests.h"

// UPDATE_SERVER_BASE + path, as UTF-8 and as a wide text.
std::string ServerUrl(std::string_view path);
std::u16string ServerUrlWide(std::string_view path);

// application/x-www-form-urlencoded encoding of the value's UTF-8 bytes:
// letters, digits and "-._~" stay, every other byte becomes %XX.
std::u16string FormEncode(std::u16string_view value);

// "serial=..&pwd=..[&notify=1][&batch=1]&clientversion=303"
std::u16string UpdateCheckParameters(std::u16string_view serial, std::u16string_view password, bool notify,
                                     bool batch);
// "f=<index>"; -1 ends the update.
std::u16string GetFileParameters(int index);
// "dir=<folder value>"
std::u16string LogFolderParameters(std::u16string_view folderValue);
// "serial=..&pwd=.."
std::u16string ManualQueryParameters(std::u16string_view serial, std::u16string_view password);
