// The tool's answers at every seam: nothing is steered.
#include "seams/seams.h"

namespace seams {

void ReorderListing(std::vector<platform::FolderEntry>*) {}
bool RemovalMadeToFail(std::u16string_view) { return false; }
bool ChangeMadeToFail(std::u16string_view) { return false; }
bool FlushesMadeToFail() { return false; }
bool DocumentTakenByTest(std::u16string_view) { return false; }
bool ServerBaseOverride(std::string*) { return false; }
bool ExpectedSignerOverride(std::string*) { return false; }
bool StallLimitsOverride(long*, long*) { return false; }

}  // namespace seams
