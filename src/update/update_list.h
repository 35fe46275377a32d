// The update list: the server's 'L' reply naming every file the card is to
// hold, its records, the up-to-date test of one record against the card and
// the local manifest ver.dat, and the saving of that manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "protocol/list_record.h"
#include "update/file_digest.h"

struct UpdateJob;

inline constexpr char kManifestFileName[] = "ver.dat";

// UpdateListEntry, one record of the list and of ver.dat, is laid out in
// protocol/list_record.h; here and in ver.dat `size` is little-endian
// (records are written and read as they lie in memory).
static_assert(kListDigestSize == kDigestSize);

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
