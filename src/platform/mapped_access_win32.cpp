/*
 * Runs the work directly and reports completion once it returns.
 */
#include "platform/mapped_access.h"

namespace platform {

bool GuardMappedAccess(void (*work)(void* context), void* context) {
  work(context);
  return true;
}

}  // namespace platform
