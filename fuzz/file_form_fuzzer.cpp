// A download's reply in a smaller form, as a hostile server or a damaged
// store may send it: a compressed form or a patch against the card's file,
// rebuilt into the file's temporary. Whatever the bytes, nothing is written
// past the listed size, nothing out of bounds is read, and only a rebuild
// that ended its frame with the listed size and digest matches.
//
// Input: a mode byte (even: compressed form, odd: patch), two bytes of the
// listed size, then the wire bytes after "BF", fed in pieces of up to
// 4 KiB as a transfer hands them over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_card.h"
#include "protocol/list_record.h"
#include "update/incoming_file.h"
#include "update/stale_temporary_sweep.h"

namespace {

// The card's file patches are made from (the seeds hold patches from it).
std::string BaseBytes() {
  std::string base;
  for (int i = 0; i < 3000; ++i) base += "base line " + std::to_string(i * 7919 % 10007) + "\n";
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::WriteFile(fuzzing::ScratchFolder() / "card.bin", BaseBytes());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool patch = (data[0] & 1) != 0;
  UpdateListEntry entry{};
  std::strcpy(entry.path, "card.bin");
  entry.size = static_cast<std::uint32_t>(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;

  StaleTemporarySweep sweep;
  IncomingFile incoming(entry, u"card.bin", "card.bin", sweep);
  incoming.SetForm(patch ? FileForm::kPatch : FileForm::kZstd);
  incoming.Take("BF", 2);
  for (std::size_t at = 0; at < size;) {
    const std::size_t piece = std::min<std::size_t>(4096, size - at);
    if (!incoming.Take(reinterpret_cast<const char*>(data) + at, piece)) break;
    at += piece;
  }
  FUZZ_CHECK(incoming.ContentBytes() <= entry.size);
  // The entry's digest is all zeros: no rebuild can match it.
  FUZZ_CHECK(!incoming.MatchesEntry(entry) || entry.size == 0);
  return 0;
}
