// The values the server takes from a request or a catalog and turns into
// paths: log folder values and log names, published list paths and the
// session cookie. A value the server accepts must stay inside the device's
// log folder, and a path it publishes must be one the tool accepts too:
// otherwise the tool refuses every list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_card.h"
#include "server/auth/sessions.h"
#include "server/catalog/published_path.h"
#include "server/logs/log_store.h"
#include "update/card_path.h"

namespace {

// Whether the folder the store makes for `value` lies in the device's own.
bool StaysInDeviceFolder(std::string_view value) {
  const std::filesystem::path device("/srv/logs/JOV-1");
  const std::filesystem::path folder = value.empty() ? device : device / std::string(value);
  const std::filesystem::path relative = folder.lexically_normal().lexically_relative(device);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (jov_server::LogFolderProblem(text).empty()) {
    FUZZ_CHECK(text.empty() || text.front() != '/');
    FUZZ_CHECK(StaysInDeviceFolder(text));
    FUZZ_CHECK(jov_server::IsValidUtf8(text));
  }
  if (jov_server::LogNameProblem(text).empty()) {
    FUZZ_CHECK(!text.empty() && text != "." && text != "..");
    FUZZ_CHECK(text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos);
  }
  if (jov_server::PublishedPathProblem(text).empty()) {
    FUZZ_CHECK(text.size() <= jov_server::kMaxPublishedPathBytes);
    FUZZ_CHECK(IsSafeListPath(text));
  }

  const std::string id = jov_server::SessionStore::IdFromCookieHeader(text);
  FUZZ_CHECK(id.size() <= text.size());
  FUZZ_CHECK(id.find(';') == std::string::npos);
  return 0;
}
