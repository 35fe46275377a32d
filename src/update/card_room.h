// Whether the card has room for an update, checked before its first
// download: an update that runs out of room fails midway, after other
// files were already replaced.
#pragma once

#include <cstdint>
#include <vector>

#include "job/update_job.h"
#include "protocol/list_record.h"

// The most room the card needs at any moment of the update: files are
// replaced one at a time, each new one written while the old one is still
// there, and the manifest and the login last; in whole blocks of
// `blockBytes`. `current[i]` tells which entries are not downloaded.
std::uint64_t RoomNeeded(const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current,
                         std::uint64_t blockBytes);

// What the card has beyond RoomNeeded: room for files that arrive ahead of
// their turn, whose temporaries then exist beside the one RoomNeeded
// counts. Each takes its size rounded up to whole blocks.
struct SpareRoom {
  // A card that tells no figures for its room: files ahead take at most
  // this much beyond what one file at a time would.
  static constexpr std::uint64_t kUnknownRoomAhead = 16u << 20;

  std::uint64_t bytes = kUnknownRoomAhead;
  std::uint64_t blockBytes = 1;

  std::uint64_t BlocksOf(std::uint64_t size) const {
    return size / blockBytes * blockBytes + (size % blockBytes == 0 ? 0 : blockBytes);
  }
};

// False, after telling the user how much is needed and how much is free,
// when the card cannot take the update; a card whose room cannot be asked
// is tried. `*spare` is set when true.
bool CardHasRoom(const UpdateJob& job, const std::vector<UpdateListEntry>& entries, const std::vector<bool>& current,
                 SpareRoom* spare);
