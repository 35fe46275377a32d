#include "update/update_list.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "job/job_message.h"
#include "job/progress.h"
#include "platform/file_write.h"
#include "text/text_format.h"
#include "text/ui_text.h"
#include "text/utf.h"
#include "update/card_names.h"
#include "update/card_path.h"

// Records are written and read as they lie in memory.
static_assert(std::endian::native == std::endian::little, "ver.dat holds the size little-endian");

namespace {

constexpr std::int32_t kMinimumListLength = 30;

std::string_view EntryPath(const UpdateListEntry& entry) { return CStringField(entry.path, kListPathSize); }

// The part after the last "\", or the whole path when it has none.
std::string_view FileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path whose field holds no NUL would run into the fields after it.
bool HasSafePath(const UpdateListEntry& entry) {
  return std::memchr(entry.path, '\0', kListPathSize) != nullptr && IsSafeListPath(EntryPath(entry));
}

bool CanOpenForReading(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

bool SizeIs(const std::filesystem::path& path, std::uint32_t expected) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && static_cast<std::uint64_t>(size) == static_cast<std::uint64_t>(expected);
}

// The file's digest into `digest`; false when it cannot be computed.
bool DigestOf(std::string_view listPath, unsigned char digest[kDigestSize]) {
  char* text = ComputeFileDigest(CardPath(listPath).c_str(), digest);
  if (text == nullptr) return false;
  std::free(text);
  return true;
}

// The first whole record of `manifest` naming the entry by path or by bare
// file name.
bool FindManifestRecord(std::FILE* manifest, const UpdateListEntry& entry, UpdateListEntry* record) {
  if (std::fseek(manifest, 0, SEEK_SET) != 0) return false;
  const std::string_view path = EntryPath(entry);
  const std::string_view fileName = FileNameOf(path);
  while (std::fread(record, 1, kListEntrySize, manifest) == kListEntrySize) {
    const std::string_view recordPath = EntryPath(*record);
    if (recordPath == path || recordPath == fileName) return true;
  }
  return false;
}

bool IsCurrentByEntry(const UpdateListEntry& entry) {
  const std::filesystem::path file = CardFilePath(EntryPath(entry));
  if (!CanOpenForReading(file)) return false;
  if (!SizeIs(file, entry.size)) return false;
  unsigned char digest[kDigestSize];
  if (!DigestOf(EntryPath(entry), digest)) return false;
  return std::memcmp(digest, entry.digest, kDigestSize) == 0;
}

bool IsCurrentByManifest(UpdateListEntry& entry, std::FILE* manifest) {
  if (manifest == nullptr) return false;
  UpdateListEntry record;
  if (!FindManifestRecord(manifest, entry, &record)) return false;

  const std::filesystem::path file = CardFilePath(EntryPath(entry));
  if (!CanOpenForReading(file)) return false;
  if (std::memcmp(record.revision, entry.revision, kRevisionSize) != 0) return false;
  if (!SizeIs(file, entry.size)) return false;
  unsigned char digest[kDigestSize];
  if (!DigestOf(EntryPath(entry), digest)) return false;
  if (std::memcmp(digest, record.digest, kDigestSize) != 0) return false;

  // A manifest saved later records the card's own digest of this file.
  std::memcpy(entry.digest, digest, kDigestSize);
  return true;
}

std::u16string CardNameMessage(const CardNameCheck& check) {
  TextId why = kTextNameRefusedCharacter;
  switch (check.problem) {
    case CardNameProblem::kNone:
    case CardNameProblem::kRefusedCharacter: why = kTextNameRefusedCharacter; break;
    case CardNameProblem::kTrailingDotOrSpace: why = kTextNameTrailingDotOrSpace; break;
    case CardNameProblem::kReservedName: why = kTextNameReserved; break;
    case CardNameProblem::kCaseCollision: why = kTextNameCollides; break;
  }
  return FormatText(GetUiText(kTextCardCannotHold),
                    {Utf8ToUtf16Bounded(check.path, kListPathSize), std::u16string_view(GetUiText(why))});
}

}  // namespace

ListDecodeResult DecodeUpdateList(const UpdateJob& job, const char* reply, std::int32_t length,
                                  std::vector<UpdateListEntry>* entries) {
  entries->clear();
  if (reply == nullptr || length < kMinimumListLength) {
    ShowJobMessage(job, kTextInvalidResponse, MB_ICONWARNING);
    return ListDecodeResult::kRejected;
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(reply);
  const std::size_t count = static_cast<std::size_t>(bytes[2]) * 256 + bytes[3];
  if (static_cast<std::size_t>(length) != kListHeaderSize + kListEntrySize * count) {
    ShowJobMessage(job, FormatText(u"%s (#2)", GetUiText(kTextInvalidResponse)), MB_ICONWARNING);
    return ListDecodeResult::kRejected;
  }

  // The download loop counts its progress in entries.
  g_progressTotal = static_cast<std::int32_t>(count);

  try {
    entries->resize(count);
  } catch (const std::bad_alloc&) {
    entries->clear();
    entries->shrink_to_fit();
    ShowJobMessage(job, u"Internal Error #1", MB_OK);
    return ListDecodeResult::kNoMemory;
  }

  for (std::size_t k = 0; k < count; ++k) {
    const unsigned char* wire = bytes + kListHeaderSize + kListEntrySize * k;
    UpdateListEntry& entry = (*entries)[k];
    std::memcpy(&entry, wire, kListEntrySize);
    entry.size = ReadBigEndian32(wire + offsetof(UpdateListEntry, size));
  }

  // A path that leaves the card could place a file anywhere on the
  // computer: the whole list is refused before anything is touched.
  for (const UpdateListEntry& entry : *entries) {
    if (!HasSafePath(entry)) {
      entries->clear();
      ShowJobMessage(job, kTextInvalidResponse, MB_ICONWARNING);
      return ListDecodeResult::kRejected;
    }
  }
  // Nor is a list the card's file system cannot hold: it would fail
  // midway, after other files were already replaced.
  const CardNameCheck names = FindNameTheCardCannotHold(*entries);
  if (names.problem != CardNameProblem::kNone) {
    entries->clear();
    ShowJobMessage(job, CardNameMessage(names), MB_ICONWARNING);
    return ListDecodeResult::kRejected;
  }
  return ListDecodeResult::kOk;
}

bool IsEntryCurrent(UpdateListEntry& entry, std::FILE* manifest) {
  return entry.useManifest == 0 ? IsCurrentByEntry(entry) : IsCurrentByManifest(entry, manifest);
}

bool SaveManifest(const std::vector<UpdateListEntry>& entries) {
  static_assert(sizeof(UpdateListEntry) == kListEntrySize);
  return platform::WriteFileReplacing(kManifestFileName, reinterpret_cast<const char*>(entries.data()),
                                      entries.size() * kListEntrySize, platform::FlushTiming::kBeforeRename);
}
