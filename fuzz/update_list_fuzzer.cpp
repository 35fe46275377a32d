// The server's 'L' reply and the card's ver.dat, both as an attacker or a
// damaged card may have them: decoding must refuse or accept without a bad
// read, every accepted path must stay on the card, and the up-to-date test
// must cope with any manifest.
//
// Input: one mode byte, then the bytes. An even mode hands the bytes over
// as the reply. An odd mode makes the header's count match (mode / 2) % 4 + 1
// entries taken from the bytes, so the fuzzer reaches the entries quickly,
// and whatever follows them becomes ver.dat.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job/update_job.h"
#include "fuzz_card.h"
#include "update/card_path.h"
#include "update/update_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Files the seed lists name, so that the digest paths are taken too.
  const auto& card = fuzzing::ScratchFolder();
  fuzzing::WriteFile(card / "a.bin", "abc");
  fuzzing::WriteFile(card / "sub" / "c.bin", "hello\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  std::string reply;
  std::string manifest;
  if (mode % 2 == 0) {
    reply.assign(bytes, length);
  } else {
    const std::size_t count = std::min<std::size_t>((mode / 2) % 4 + 1, length / kListEntrySize);
    reply = {'L', '0', static_cast<char>(count >> 8), static_cast<char>(count & 0xFF)};
    reply.append(bytes, count * kListEntrySize);
    manifest.assign(bytes + count * kListEntrySize, length - count * kListEntrySize);
  }

  UpdateJob job;  // no window: messages go nowhere
  std::vector<UpdateListEntry> entries;
  const ListDecodeResult result =
      DecodeUpdateList(job, reply.data(), static_cast<std::int32_t>(reply.size()), &entries);
  if (result != ListDecodeResult::kOk) {
    FUZZ_CHECK(entries.empty());
    return 0;
  }
  FUZZ_CHECK(reply.size() == kListHeaderSize + kListEntrySize * entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const UpdateListEntry& entry = entries[k];
    FUZZ_CHECK(std::memchr(entry.path, '\0', kListPathSize) != nullptr);
    FUZZ_CHECK(IsSafeListPath(entry.path));
    const auto* wire = reinterpret_cast<const unsigned char*>(reply.data()) + kListHeaderSize + kListEntrySize * k +
                       offsetof(UpdateListEntry, size);
    FUZZ_CHECK(entry.size == (std::uint32_t{wire[0]} << 24 | std::uint32_t{wire[1]} << 16 |
                              std::uint32_t{wire[2]} << 8 | std::uint32_t{wire[3]}));
  }

  // ver.dat read from memory: the test only reads and seeks it.
  std::FILE* file = manifest.empty() ? nullptr : fmemopen(manifest.data(), manifest.size(), "rb");
  for (UpdateListEntry& entry : entries) IsEntryCurrent(entry, file);
  if (file != nullptr) std::fclose(file);
  return 0;
}
