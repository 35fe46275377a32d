// The folders a downloaded file needs on the card.
#pragma once

#include <string_view>

// Makes every folder along `listPath` (a path of the update list, "\"
// between folders), outermost first; the part after the last "\" is the
// file and is not made. A folder that exists already is fine. Characters
// from position 248 on are not looked at. Returns 0 when all folders exist
// afterwards, 1 when one cannot be made.
int CreateParentFolders(std::u16string_view listPath);
