// What the tests set at the tool's seams (src/seams/seams.h). Linked only
// into test executables, never into the tool.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
struct FolderEntry;
}

namespace file_system_testing {
// Puts every later folder listing into the order `reorder` makes of it, as
// a file system that lists in another order would; empty: the system's.
void SetListingOrder(std::function<void(std::vector<platform::FolderEntry>&)> reorder);
// Makes every later deletion or folder removal whose last path component
// is `name` fail, as a write-protected or busy file would on a card.
void FailRemovalOf(std::u16string name);
// Lets every deletion and removal go ahead again.
void ClearRemovalFailures();
// Makes every later change of the current directory into `path` fail, as
// a card pulled out in the middle of the log walk would; empty: none.
void FailChangesInto(std::u16string path);
}  // namespace file_system_testing

namespace file_write_testing {
// Makes the flush of every later written file fail, as a card that
// refuses a write the system had cached would. False lets them go ahead.
void FailFlushes(bool fail);
}  // namespace file_write_testing

namespace shell_testing {
// While set, OpenDocument hands the path to `record` and reports success
// instead of starting a viewer. An empty function restores the real open.
void SetOpenDocumentHook(std::function<void(std::u16string_view)> record);
}  // namespace shell_testing

namespace server_requests_testing {
// Points every request at a test server instead of the build-time base.
void SetServerBase(std::string base);
}  // namespace server_requests_testing

namespace self_update_testing {
// Trusts `signer` instead of the build-time one.
void SetExpectedSigner(std::string signer);
}  // namespace self_update_testing

namespace http_transfer_testing {
// Shortens the stall limits so that tests of a silent server end quickly.
void SetStallLimits(long connectTimeoutSeconds, long lowSpeedTimeSeconds);
}  // namespace http_transfer_testing
