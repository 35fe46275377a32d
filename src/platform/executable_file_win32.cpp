#include "platform/executable_file.h"

namespace platform {

// Windows starts any .exe the user may read; there is no mode to set.
bool MakeExecutable(const std::string&) { return true; }

}  // namespace platform
