// A fault on a mapped page ends the guarded work, not the process: the
// file cut short under its mapping, as a card pulled out leaves it.
#include "platform/mapped_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/file_map.h"
#include "support/temp_card.h"

namespace {

struct Read {
  const unsigned char* at;
  unsigned char byte = 0;

  static void Run(void* read) {
    auto* self = static_cast<Read*>(read);
    self->byte = *static_cast<const volatile unsigned char*>(self->at);
  }
};

TEST(MappedAccessTest, AFileCutShortUnderItsMappingEndsTheWorkNotTheProcess) {
  testing_support::TempCard card;
  const std::string path = (card.Root() / "base.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'x');
  platform::ReadOnlyFileMap map(path);
  ASSERT_NE(map.Data(), nullptr);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);

  Read gone{map.Data() + 2 * 4096};
  EXPECT_FALSE(platform::GuardMappedAccess(&Read::Run, &gone));
  // The guard is as it was: the same fault again, and an access that works.
  EXPECT_FALSE(platform::GuardMappedAccess(&Read::Run, &gone));
  const unsigned char here = 'y';
  Read fine{&here};
  EXPECT_TRUE(platform::GuardMappedAccess(&Read::Run, &fine));
  EXPECT_EQ(fine.byte, 'y');
}

}  // namespace
