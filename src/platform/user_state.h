// The folder in the user's profile on this PC where the tool keeps what
// must outlive any one card (the highest signed versions it accepted).
#pragma once

#include <string>

namespace platform {

// The folder (UTF-8), made when missing: $XDG_STATE_HOME/jov-r (else
// ~/.local/state/jov-r) on Linux, %LOCALAPPDATA%\jov-r on Windows. Empty
// when the profile cannot be found or the folder cannot be made.
std::string UserStateFolder();

}  // namespace platform
