#include "update/create_folders.h"

#include "platform/make_folder.h"
#include "text/utf.h"
#include "update/card_path.h"

int CreateParentFolders(std::u16string_view listPath) {
  constexpr std::size_t kLookedAt = 248;
  for (std::size_t i = 0; i < listPath.size() && listPath[i] != u'\0' && i < kLookedAt; ++i) {
    if (listPath[i] != u'\\') continue;
    // Everything before this separator; a separator first names no folder.
    if (i == 0 || !platform::MakeFolder(CardPath(Utf16ToUtf8(listPath.substr(0, i))))) return 1;
  }
  return 0;
}
