// The update list: the server's 'L' reply naming every file the card is to
// hold, its records, the up-to-date test of one record against the card and
// the local manifest ver.dat, and the saving of that manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "update/file_digest.h"

struct UpdateJob;

inline constexpr std::size_t kListPathSize = 248;
inline constexpr std::size_t kRevisionSize = 15;
inline constexpr char kManifestFileName[] = "ver.dat";

// One file of the list, in memory and as a record of ver.dat: 284 bytes.
// On the wire `size` is big-endian; here and in ver.dat it is little-endian
// (records are written and read as they lie in memory).
struct UpdateListEntry {
  char path[kListPathSize];  // UTF-8, "\" between folders, NUL inside the field
  std::uint32_t size;
  unsigned char revision[kRevisionSize];  // compared byte for byte only
  std::uint8_t useManifest;               // 0: test against this entry; else against ver.dat
  unsigned char digest[kDigestSize];      // MD5 of the file's content
};

inline constexpr std::size_t kListEntrySize = 284;
static_assert(sizeof(UpdateListEntry) == kListEntrySize);
static_assert(offsetof(UpdateListEntry, size) == 248);
static_assert(offsetof(UpdateListEntry, revision) == 252);
static_assert(offsetof(UpdateListEntry, useManifest) == 267);
static_assert(offsetof(UpdateListEntry, digest) == 268);

enum class ListDecodeResult {
  kOk,        // `entries` holds the list
  kRejected,  // the reply was refused and the user told; the run ends with 0
  kNoMemory,  // no room for the entries, the user told; the run ends with 1
};

// Checks and decodes the 'L' reply (`length` bytes at `reply`) into
// `entries`, in list order. Shows its own message box for every refusal:
// shorter than 30 bytes, length not 4 + 284 * count, a path that could
// leave the card (empty, absolute, with a drive or ":", with a ".."
// component, or without a NUL in its field). Sets g_progressTotal to the
// count once the length is right. On any result but kOk `entries` is empty.
ListDecodeResult DecodeUpdateList(const UpdateJob& job, const char* reply, std::int32_t length,
                                  std::vector<UpdateListEntry>* entries);

// Whether the card's file of `entry` is current. With useManifest 0 the
// file must have the entry's size and digest. Otherwise the first record of
// `manifest` (ver.dat opened for reading; nullptr when there is none) whose
// path is the entry's path or its bare file name decides: same revision,
// the entry's size and the record's digest; then the entry's digest is
// replaced by the file's. The manifest is searched from its start each time.
bool IsEntryCurrent(UpdateListEntry& entry, std::FILE* manifest);

// Writes all entries to ver.dat in the current directory through a
// temporary file beside it, flushed and renamed over the old one. Returns
// false when that fails; the old ver.dat is then untouched and the temporary
// file gone. Close the manifest opened for IsEntryCurrent first.
bool SaveManifest(const std::vector<UpdateListEntry>& entries);
