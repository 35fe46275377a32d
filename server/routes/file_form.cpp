/*
 * Matches the request's fields against files already on disk. ChooseForm tries the patch first,
 * then the compressed file, and a miss falls through to the next, so a base without a patch costs
 * only a bigger download.
 */
#include "server/routes/file_form.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace jov_server {

namespace {

// Whether the comma-separated tokens of `field` hold `token`.
bool HasToken(std::string_view field, std::string_view token) {
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    // Without a comma this takes the rest. "zstd, patch" gives "zstd", then " patch", trimmed to
    // "patch".
    std::string_view item = field.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

ChosenForm ChooseForm(const std::filesystem::path& storeRoot, const std::string& key, const HttpRequest& request) {
  const std::string accept = request.Header(kAcceptFormsField);
  // An overlong field is not searched; the whole file is sent.
  if (accept.size() > 256) return {};
  if (HasToken(accept, kFormPatch)) {
    std::string base = request.Header(kBaseDigestField);
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Checked before it becomes part of a path.
    if (IsMd5Hex(base)) {
      std::filesystem::path patch = PatchPath(storeRoot, key, base);
      if (IsRegularFile(patch)) return {ContentForm::kPatch, std::move(patch)};
    }
  }
  if (HasToken(accept, kFormZstd)) {
    std::filesystem::path compressed = CompressedFormPath(storeRoot, key);
    if (IsRegularFile(compressed)) return {ContentForm::kZstd, std::move(compressed)};
  }
  // Carries no path: the caller sends the content's own file.
  return {};
}

}  // namespace jov_server
