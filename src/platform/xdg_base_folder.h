// Linux only: a folder of the XDG base directory rules, such as
// $XDG_DATA_HOME or $XDG_STATE_HOME.
#pragma once

#include <string>

namespace platform {

// The absolute folder `variable` names, else `belowHome` (".local/share")
// in the user's home; empty when neither can be found. A relative value is
// ignored, as the rules say.
std::string XdgBaseFolder(const char* variable, const char* belowHome);

}  // namespace platform
