// Renaming a file without ever replacing another one.
#pragma once

#include <string>

namespace platform {

// Gives the file `from` the name `to`. Fails, and changes nothing, when a
// file named `to` exists already. False on any failure.
bool RenameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace platform
