// The release answers of the server's seams: linked into the server (and
// its fuzzers), never into a test, so no release build can move its clock.
#include "server/common/clock.h"

namespace jov_server::seams {

std::int64_t ClockAdvanceMs() { return 0; }

}  // namespace jov_server::seams
