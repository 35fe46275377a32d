// Touching a mapped file's pages can fail long after the mapping was made:
// the card pulled out, or its file cut short by another program. The
// system then faults the instruction that touched the page (SIGBUS on
// Linux). Code that reads or writes mapped card files runs under this
// guard, so that such a fault ends that code instead of the process.
#pragma once

namespace platform {

// Runs work(context) and says whether it ran to its end. False: it touched
// a mapped page that could not be read or written, and was cut short
// there. `work` must be plain code that leaves nothing to clean up when cut
// short (no destructors to run, no locks held): a C library's call, say.
// What it was working on must then be given up.
//
// Windows: a page the system cannot bring in still ends the process, as
// for any program that maps a file.
bool GuardMappedAccess(void (*work)(void* context), void* context);

}  // namespace platform
