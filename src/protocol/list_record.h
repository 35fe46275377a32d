// The update list and the local manifest ver.dat, byte for byte.
//
// The list reply: 'L', one unused byte, the entry count as a big-endian
// 16-bit number, then one 284-byte record per file. ver.dat: the same
// records one after another, without a header.
//
// A record: the path (UTF-8, "\" between folders, NUL-terminated inside its
// 248-byte field), the file size (32 bits: big-endian in the list,
// little-endian in ver.dat), the revision tag (15 bytes, compared byte for
// byte), useManifest (0: the file is tested against this record; else
// against ver.dat) and the MD5 digest of the file's content (16 bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kListHeaderSize = 4;
inline constexpr std::size_t kListPathSize = 248;
inline constexpr std::size_t kRevisionSize = 15;
inline constexpr std::size_t kListDigestSize = 16;
inline constexpr std::size_t kListEntrySize = 284;
inline constexpr std::size_t kMaxListEntries = 0xFFFF;

// One record as it lies in memory and in ver.dat.
struct UpdateListEntry {
  char path[kListPathSize];
  std::uint32_t size;
  unsigned char revision[kRevisionSize];
  std::uint8_t useManifest;
  unsigned char digest[kListDigestSize];
};

static_assert(sizeof(UpdateListEntry) == kListEntrySize);
static_assert(offsetof(UpdateListEntry, size) == 248);
static_assert(offsetof(UpdateListEntry, revision) == 252);
static_assert(offsetof(UpdateListEntry, useManifest) == 267);
static_assert(offsetof(UpdateListEntry, digest) == 268);

// The size field's bytes on the wire.
inline std::uint32_t ReadBigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

inline void WriteBigEndian32(std::uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// The list reply's header for `count` records.
inline std::string ListReplyHeader(std::size_t count) {
  return {'L', '\0', static_cast<char>((count >> 8) & 0xFF), static_cast<char>(count & 0xFF)};
}

// One record of the list reply (size big-endian). `path` is cut to leave
// its NUL; `revision` and `digest` are cut or padded with NULs.
inline std::string EncodeListRecord(const std::string& path, std::uint32_t size, const std::string& revision,
                                    bool useManifest, const std::string& digest) {
  std::string record(kListEntrySize, '\0');
  record.replace(0, std::min(path.size(), kListPathSize - 1), path, 0, kListPathSize - 1);
  WriteBigEndian32(size, reinterpret_cast<unsigned char*>(record.data()) + offsetof(UpdateListEntry, size));
  record.replace(offsetof(UpdateListEntry, revision), std::min(revision.size(), kRevisionSize), revision, 0,
                 kRevisionSize);
  record[offsetof(UpdateListEntry, useManifest)] = useManifest ? 1 : 0;
  record.replace(offsetof(UpdateListEntry, digest), std::min(digest.size(), kListDigestSize), digest, 0,
                 kListDigestSize);
  return record;
}
