// The update check's 'C' reply as any server may send it: an announcement
// is accepted only with its exact prefix, and the address taken from it is
// a NUL-free piece of the reply that starts with "http://".
//
// The bytes are the reply, in a buffer of exactly their size, so a read
// past the reply's end is an ASan report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_card.h"
#include "update/client_announcement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* reply = reinterpret_cast<const char*>(data);
  constexpr std::string_view kPrefix = "Client Update: http://";
  constexpr std::size_t kAddressOffset = 15;

  const std::string untouched = "untouched";
  std::string address = untouched;
  const bool accepted = ParseClientAnnouncement(reply, size, &address);
  const bool hasPrefix = size >= kPrefix.size() && std::string_view(reply, kPrefix.size()) == kPrefix;
  FUZZ_CHECK(accepted == hasPrefix);
  if (!accepted) {
    FUZZ_CHECK(address == untouched);
    return 0;
  }
  FUZZ_CHECK(address.compare(0, 7, "http://") == 0);
  FUZZ_CHECK(address.find('\0') == std::string::npos);
  // A piece of the reply from offset 15, ending at its end or at a NUL.
  FUZZ_CHECK(address.size() <= size - kAddressOffset);
  FUZZ_CHECK(std::memcmp(address.data(), reply + kAddressOffset, address.size()) == 0);
  FUZZ_CHECK(kAddressOffset + address.size() == size || reply[kAddressOffset + address.size()] == '\0');
  return 0;
}
