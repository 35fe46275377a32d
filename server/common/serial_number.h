// What a device's serial number may be: it names the device's account,
// its folder of the log store and its lines of the request log.
#pragma once

#include <string_view>

namespace jov_server {

// Serial numbers become folder names of the log store: letters, digits,
// "-", "_" and ".", at most 64, not starting with ".".
bool IsValidSerial(std::string_view serial);

}  // namespace jov_server
