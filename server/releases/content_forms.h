// The smaller forms a content of the store may have besides its own bytes,
// made by `release create` and sent instead of the whole file to a tool
// that takes them: its zstd-compressed form, and zstd patches that rebuild
// it from an earlier file (`zstd --patch-from`). Each lives in the store
// under the digests it is made from, never changed once written:
//   STORE/zstd/ab/<sha256 of the content>
//   STORE/patch/ab/<sha256 of the content>/<md5 of the base>
// The base is named by its MD5 because that is the digest the tool knows
// of the file on its card. A form is only ever an offer: the tool checks
// what it rebuilds exactly as it checks a whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/file_forms.h"

namespace jov_server {

// The form sent instead of a whole file, as X-Jov-Form names it.
enum class ContentForm { kWhole, kZstd, kPatch };
const char* FormName(ContentForm form);

// A compressed form or a patch is kept only when it saves at least this
// share of what would be sent without it (5 %).
inline constexpr std::uint64_t KeptWhenAtMost(std::uint64_t alternative) { return alternative - alternative / 20; }

std::filesystem::path CompressedFormPath(const std::filesystem::path& storeRoot, const std::string& key);
std::filesystem::path PatchPath(const std::filesystem::path& storeRoot, const std::string& targetKey,
                                const std::string& baseMd5Hex);

// True for 32 lowercase hex digits (a base's MD5 as the tool sends it).
bool IsMd5Hex(std::string_view text);

}  // namespace jov_server
