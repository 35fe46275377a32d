/*
 * Names the forms of a content and works out where they lie in the store, from the strings alone
 * and without touching the disk.
 */
#include "server/releases/content_forms.h"

namespace jov_server {

const char* FormName(ContentForm form) {
  switch (form) {
    case ContentForm::kZstd: return "zstd";
    case ContentForm::kPatch: return "patch";
    case ContentForm::kWhole: break;
  }
  return "whole";
}

std::filesystem::path CompressedFormPath(const std::filesystem::path& storeRoot, const std::string& key) {
  return storeRoot / "zstd" / key.substr(0, 2) / key;
}

std::filesystem::path PatchPath(const std::filesystem::path& storeRoot, const std::string& targetKey,
                                const std::string& baseMd5Hex) {
  return storeRoot / "patch" / targetKey.substr(0, 2) / targetKey / baseMd5Hex;
}

bool IsMd5Hex(std::string_view text) {
  // Uppercase digits are refused, so that one digest has one spelling and one patch path.
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace jov_server
