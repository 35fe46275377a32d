// Which form of a release's file a download gets: a tool that says what
// it takes (X-Jov-Accept: zstd, patch; X-Jov-Base-MD5: the MD5 of the
// file its card holds at that path) gets the fewest bytes made in advance
// for it, a patch from that base, else the compressed form, else the
// whole file. Nothing is computed during a request: a form not in the
// store is never made for it. A request without the fields (an older
// tool) always gets the whole file.
#pragma once

#include <filesystem>
#include <string>

#include "server/http/http_message.h"
#include "server/releases/content_forms.h"

namespace jov_server {

struct ChosenForm {
  ContentForm form = ContentForm::kWhole;
  std::filesystem::path file;  // the form's file; the content's own for the whole one
};

// The forms of content `key` in the store at `storeRoot` are looked up in
// the order of their size, the first one there taken.
ChosenForm ChooseForm(const std::filesystem::path& storeRoot, const std::string& key, const HttpRequest& request);

}  // namespace jov_server
