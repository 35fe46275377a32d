// Marking a downloaded program as one that may be started.
#pragma once

#include <string>

namespace platform {

// Lets everyone who may read the file at `path` also execute it. False when
// its mode cannot be read or changed (a card's file system may not keep
// modes at all; the start then tells).
bool MakeExecutable(const std::string& path);

}  // namespace platform
