/*
 * Works out the highest extra room the update takes at any step and compares it with the volume's
 * free bytes. CardHasRoom gets that figure from RoomNeeded, which reads the old files' sizes from
 * the card, so both must run before anything is replaced. What is left over goes to the caller as
 * spare room.
 */
#include "update/card_room.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "job/job_message.h"
#include "platform/free_space.h"
#include "text/byte_size.h"
#include "text/text_format.h"
#include "text/ui_text.h"
#include "text/utf.h"
#include "update/card_path.h"
#include "update/credentials.h"
#include "update/update_list.h"

namespace {

// What the login file takes at most (serial, protected password, names).
constexpr std::uint64_t kCredentialsRoom = 4096;

// A missing, non-regular or unreadable file counts as 0: no room is credited as freed, so the
// estimate errs high.
std::uint64_t SizeOnCard(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return 0;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::uint64_t RoomNeeded(const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current,
                         std::uint64_t blockBytes) {
  const auto blocks = [blockBytes](std::uint64_t bytes) {
    return static_cast<std::int64_t>((bytes + blockBytes - 1) / blockBytes * blockBytes);
  };
  // Signed, because the running total drops below zero when new files are smaller than the old
  // ones.
  std::int64_t grown = 0;
  std::int64_t peak = 0;
  const auto replace = [&](std::uint64_t newSize, std::uint64_t oldSize) {
    // Taken before the old file's blocks are given back: with 4096-byte blocks, 5000 bytes
    // replacing 3000 peak at 8192 and leave `grown` at 4096.
    peak = std::max(peak, grown + blocks(newSize));
    grown += blocks(newSize) - blocks(oldSize);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (current[i]) continue;
    replace(entries[i].size, SizeOnCard(CardFilePath(CStringField(entries[i].path, sizeof entries[i].path))));
  }
  replace(entries.size() * kListEntrySize, SizeOnCard(kManifestFileName));
  replace(kCredentialsRoom, SizeOnCard(CardFilePath(Utf16ToUtf8(kCredentialsFileName))));
  return static_cast<std::uint64_t>(peak);
}

bool CardHasRoom(const UpdateJob& job, const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current,
                 SpareRoom* spare) {
  *spare = SpareRoom{};
  platform::VolumeSpace space;
  // Without figures, `*spare` keeps its defaults: 16 MiB, counted in single bytes.
  if (!platform::SpaceOf(".", &space)) return true;
  const std::uint64_t needed = RoomNeeded(entries, current, space.blockBytes);
  if (needed <= space.freeBytes) {
    spare->bytes = space.freeBytes - needed;
    spare->blockBytes = std::max<std::uint64_t>(space.blockBytes, 1);
    return true;
  }
  ShowJobMessage(job,
                 FormatText(GetUiText(kTextNoRoomOnCard), {ByteSizeText(static_cast<std::int64_t>(needed)),
                                                           ByteSizeText(static_cast<std::int64_t>(space.freeBytes))}),
                 MB_ICONWARNING);
  return false;
}
