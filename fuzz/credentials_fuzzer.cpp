// "pass.ini" as any card may hold it: reading must never fail the start of
// the tool, and must keep the serial number within its 9 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_card.h"
#include "platform/data_protection.h"
#include "update/credentials.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& card = fuzzing::ScratchFolder();
  // The user's protection key lives in the scratch folder, not in $HOME.
  setenv("XDG_DATA_HOME", (card / "userdata").c_str(), 1);
  std::string blob;
  platform::ProtectData("key made", &blob);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::WriteFile("pass.ini", std::string(reinterpret_cast<const char*>(data), size));
  std::u16string serial;
  std::u16string password;
  FUZZ_CHECK(ReadCredentialsFile(&serial, &password));
  // At most 9 bytes of UTF-8: never more than 9 UTF-16 units.
  FUZZ_CHECK(serial.size() <= 9);
  // A clear-text password fills a field of 20 wide characters with its NUL;
  // a protected one cannot be forged without the user's key.
  FUZZ_CHECK(password.size() <= 19);
  return 0;
}
